// The parse step of JsonConfig, for tests and fuzzing.
#pragma once

#include <stddef.h>

struct cJSON;

// The object held in `size` bytes, or null when they are too many, do not
// parse, or hold something other than an object.
struct cJSON* json_config_parse(const char* data, size_t size);
