// Owner of libconfig's parser state, so that every return releases it.
#pragma once

#include <libconfig.h>

namespace zv {

class ConfigHandle {
public:
    ConfigHandle() { config_init(&config_); }
    ~ConfigHandle() { config_destroy(&config_); }
    ConfigHandle(const ConfigHandle &) = delete;
    ConfigHandle &operator=(const ConfigHandle &) = delete;

    config_t *get() { return &config_; }

private:
    config_t config_;
};

} // namespace zv
