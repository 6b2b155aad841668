// A file on Discord's CDN (avatar, icon, emoji, sticker image).
#pragma once
#include "host/async.hpp"

#include <string>

namespace host {

class Clock;

class Asset {
public:
    Asset() = default;
    Asset(std::string url, std::string key, bool animated)
        : url_(std::move(url)), key_(std::move(key)), animated_(animated) {}

    const std::string& url() const { return url_; }
    // The hash Discord names the file by.
    const std::string& key() const { return key_; }
    bool is_animated() const { return animated_; }

    // Downloads the bytes. A status other than 200 throws the matching HTTPException kind;
    // transport failures throw HttpError.
    Async<std::string> read(Clock& clock) const;

    friend bool operator==(const Asset& a, const Asset& b) { return a.url_ == b.url_ && a.key_ == b.key_; }

private:
    std::string url_;
    std::string key_;
    bool animated_ = false;
};

}  // namespace host
