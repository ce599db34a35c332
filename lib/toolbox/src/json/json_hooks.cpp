/*
 * Routes cJSON's allocations through malloc and free, and reads a JSON number as a uint32_t only
 * when it is a whole value in range.
 */
#include "json/json_hooks.h"

#include <cjson/cJSON.h>

#include <stdlib.h>

extern "C" void toolbox_json_init_hooks(void) {
    cJSON_Hooks hooks = {malloc, free};
    cJSON_InitHooks(&hooks);
}

extern "C" bool toolbox_json_get_uint32(const cJSON* item, uint32_t* value) {
    if (!cJSON_IsNumber(item)) return false;
    double number = item->valuedouble;
    // Written so that NaN fails every comparison and is refused.
    if (!(number >= 0.0 && number <= 4294967295.0)) return false;
    // The range test comes before the cast because converting an out-of-range double to uint32_t
    // is undefined. The round trip then refuses fractions: 3.5 becomes 3, and 3.0 is not 3.5.
    auto whole = static_cast<uint32_t>(number);
    if (static_cast<double>(whole) != number) return false;
    *value = whole;
    return true;
}
