// The demo's own folder: made and marked by the demo, and cleared by it at its next run; a folder
// it did not make is never touched.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace runner {

// Marks a folder the demo made; only a folder holding it is ever cleared.
inline constexpr char kDemoMarker[] = ".dovaraze-demo";

// Makes the demo's folder, or clears the one an earlier demo made, leaving its marker; the reason
// when it may not or cannot. A folder without the marker (or a link in the folder's place) is
// somebody's data, and one a demo still plays in (it holds the folder's lock) is that demo's: both
// are left alone. The folder is checked and cleared through one handle opened
// without following links, so a folder swapped for a link meanwhile clears nothing elsewhere.
// `checked`, when given, is called between the check and the clearing.
std::optional<std::string> prepare_demo_folder(const std::filesystem::path& folder,
                                               const std::function<void()>& checked = {});

}  // namespace runner
