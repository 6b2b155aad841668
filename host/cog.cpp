#include "host/cog.hpp"

namespace host {

Cog::Cog(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
Cog::~Cog() = default;
Async<void> Cog::cog_load() { co_return; }
void Cog::cog_unload() {}

void Cog::add_root(CommandPtr root) {
    for (const auto& c : commands_)
        if (c->name() == root->name())
            throw std::invalid_argument("cog '" + name_ + "' declares the command '" + root->name() + "' twice");
    root->cog_ = this;
    commands_.push_back(std::move(root));
}

}  // namespace host
