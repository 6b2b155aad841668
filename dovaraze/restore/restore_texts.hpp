// What the two restore commands (`dovaraze backup restore`, `dovaraze recover`) say of a
// restoration, each in its own words: the message that tells it is under way, and the embed it
// ends with, whether it ended or a stop cut it. The record of a restoration names its command, so
// a start after a stop ends the message in the same words.
#pragma once
#include "dovaraze/restore/backup_restorer.hpp"
#include "host/embed.hpp"

#include <string>
#include <string_view>

namespace dovaraze {

// Where the two commands' texts differ.
struct RestoreTexts {
    std::string command;  // "restore" or "recover": how the record names them
    std::string progress;
    std::string success_title;
    std::string incomplete_title;
    std::string failure_title;
    std::string cut_title;
    std::string cancelled;
    std::string timed_out;
};

// The texts of `dovaraze backup restore` ("restore") or `dovaraze recover` ("recover"); the
// former for any other name.
RestoreTexts restore_texts(std::string_view command);
// The embed the message ends with: blue when everything came back, orange when something did
// not, red when nothing did.
host::Embed restore_result(const RestoreTexts& texts, const RestoreOutcome& outcome);
// What the message's text says while a restoration a stop cut goes on after the start.
std::string resumed_progress(const RestoreTexts& texts);

}  // namespace dovaraze
