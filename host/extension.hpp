// Loadable extensions: a shared library exporting one C entry that describes the module.
#pragma once
#include "host/async.hpp"

#include <exception>
#include <stdexcept>
#include <string>

namespace host {

class Bot;

struct ExtensionModule {
    const char* name;
    Async<void> (*setup)(Bot& bot);
};

// Loading failed: the library could not be opened (the text carries dlerror()), has no entry,
// or its setup raised (original() holds that error).
class ExtensionFailed : public std::runtime_error {
public:
    ExtensionFailed(std::string name, const std::string& message, std::exception_ptr original = nullptr);
    const std::string& name() const { return name_; }
    std::exception_ptr original() const { return original_; }

private:
    std::string name_;
    std::exception_ptr original_;
};

}  // namespace host

// The entry each extension exports: HOST_EXTENSION("dovaraze", &setup)
#define HOST_EXTENSION_ENTRY_NAME "host_extension_module"
#define HOST_EXTENSION(module_name, setup_fn)                                           \
    extern "C" __attribute__((visibility("default"))) const ::host::ExtensionModule*   \
    host_extension_module() {                                                         \
        static const ::host::ExtensionModule module{module_name, setup_fn};           \
        return &module;                                                               \
    }
