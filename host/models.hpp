// Every model of the host's cache in one include.
#pragma once
#include "host/models/base.hpp"
#include "host/models/channel.hpp"
#include "host/models/guild.hpp"
#include "host/models/interaction.hpp"
#include "host/models/message.hpp"
#include "host/models/misc.hpp"
#include "host/models/role.hpp"
#include "host/models/user.hpp"
