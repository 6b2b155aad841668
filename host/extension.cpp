// Extensions: shared libraries opened by module name, their setup awaited, and what they added
// removed again on unload.
#include "host/extension.hpp"

#include "host/bot.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace host {

ExtensionFailed::ExtensionFailed(std::string name, const std::string& message, std::exception_ptr original)
    : std::runtime_error(fmt::format("Extension '{}' raised an error: {}", name, message)),
      name_(std::move(name)),
      original_(original) {}

namespace {

struct OpenedModule {
    void* handle = nullptr;
    const ExtensionModule* module = nullptr;
};

// Opens lib<name>.so from the first of `dirs` that holds it (else through the loader's own search)
// and reads its module description. Throws ExtensionFailed.
OpenedModule open_module(const std::vector<std::filesystem::path>& dirs, const std::string& name) {
    std::string file = "lib" + name + ".so";
    void* handle = nullptr;
    std::string error;
    bool found = false;
    for (const auto& dir : dirs) {
        auto path = dir / file;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        found = true;
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* msg = dlerror();
            error = msg ? msg : "dlopen failed";
        }
        break;
    }
    if (!found) {
        handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* msg = dlerror();
            error = msg ? msg : "dlopen failed";
        }
    }
    if (!handle) throw ExtensionFailed(name, error);
    dlerror();
    using Entry = const ExtensionModule* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, HOST_EXTENSION_ENTRY_NAME));
    if (!entry) {
        const char* msg = dlerror();
        std::string text = fmt::format("no entry point '{}': {}", HOST_EXTENSION_ENTRY_NAME, msg ? msg : "");
        // Nothing of the library has run yet, so it can go again.
        dlclose(handle);
        throw ExtensionFailed(name, text);
    }
    const ExtensionModule* module = entry();
    if (!module || !module->setup) throw ExtensionFailed(name, "the entry point gave no setup function");
    return OpenedModule{handle, module};
}

}  // namespace

Async<void> Bot::load_extension(std::string name) {
    for (const auto& e : extensions_)
        if (e.name == name) throw ExtensionFailed(name, "the extension is already loaded");
    // Only plain module names: the name becomes part of a file name.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos)
        throw ExtensionFailed(name, "not a module name");
    OpenedModule opened = open_module(options_.extension_dirs, name);
    std::string previous = loading_extension_;
    loading_extension_ = name;
    std::exception_ptr failure;
    try {
        co_await opened.module->setup(*this);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    loading_extension_ = previous;
    if (failure) {
        // Undo what setup managed to add, so a failed load leaves no listener behind.
        std::vector<std::string> added;
        for (const auto& c : cogs_)
            if (c.extension == name) added.push_back(c.cog->qualified_name());
        for (const auto& c : added) co_await remove_cog(c);
        std::string text;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            text = e.what();
        }
        throw ExtensionFailed(name, text, failure);
    }
    extensions_.push_back(ExtensionEntry{name, opened.handle});
    log_->info("Loaded extension {}", name);
}

Async<void> Bot::unload_extension(std::string name) {
    auto it = std::find_if(extensions_.begin(), extensions_.end(), [&](const auto& e) { return e.name == name; });
    if (it == extensions_.end()) throw ExtensionFailed(name, "the extension is not loaded");
    // No longer listed from here on, so a second unload cannot start while this one waits.
    extensions_.erase(it);
    std::vector<std::string> owned;
    for (const auto& c : cogs_)
        if (c.extension == name) owned.push_back(c.cog->qualified_name());
    for (const auto& c : owned) co_await remove_cog(c);
}

std::vector<std::string> Bot::extensions() const {
    std::vector<std::string> out;
    for (const auto& e : extensions_) out.push_back(e.name);
    return out;
}

}  // namespace host
