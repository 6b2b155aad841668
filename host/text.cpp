#include "host/text.hpp"

#include <algorithm>

namespace host {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string title_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool after_letter = false;
    for (char c : text) {
        if (c == '_') c = ' ';
        bool letter = is_upper(c) || is_lower(c);
        if (letter) c = after_letter ? to_lower(c) : to_upper(c);
        after_letter = letter;
        out.push_back(c);
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), to_lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return to_lower(x) == to_lower(y); });
}

}  // namespace host
