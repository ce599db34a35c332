// The session file's parse step and the lookups and printing it then does.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>

#include "json_config_i.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cJSON* root = json_config_parse(reinterpret_cast<const char*>(data), size);
    if (!root) return 0;
    const char* keys[] = {"do_update_u5_firmware", "do_update_917_firmware", "do_update_917_radio_stack",
                          "do_update_resources"};
    // A key whose value is missing or not a bool is replaced by true; cJSON_GetObjectItem ignores
    // case, so "DO_UPDATE_RESOURCES": false counts as present.
    for (const char* key : keys) {
        if (!cJSON_IsBool(cJSON_GetObjectItem(root, key))) {
            cJSON_DeleteItemFromObject(root, key);
            cJSON_AddItemToObject(root, key, cJSON_CreateBool(true));
        }
    }
    // Printing the changed tree runs the serializer; the text is freed without being used.
    char* text = cJSON_Print(root);
    if (text) cJSON_free(text);
    cJSON_Delete(root);
    return 0;
}
