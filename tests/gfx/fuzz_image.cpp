// Fuzz target: arbitrary bytes as a ".image" file, read through the file-system
// driver, decoded, shown by an image widget and rendered. Must never crash,
// hang or leak; anything accepted must have a consistent header.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gfx_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gfx::LibScope lib;
    gfx::TestDisplay d;
    d.create(72, 16, LV_COLOR_FORMAT_RGB888);
    gfx::MemFs fs;
    fs.install('C');
    fs.files["/f.image"] = std::string(reinterpret_cast<const char*>(data), size);
    lv_image_header_t h;
    if (lv_image_decoder_get_info("/f.image", &h) == LV_RESULT_OK) {
        if (h.w == 0 || h.h == 0 || lv_image_header_data_size(&h) + 12 > size) __builtin_trap();
    }
    lv_obj_t* img = lv_image_create(d.screen());
    lv_image_set_src(img, "/f.image");
    d.refresh();
    // the same bytes as an in-memory descriptor
    if (size >= 12) {
        lv_image_dsc_t dsc{};
        static_assert(sizeof(dsc.header) == 12);
        __builtin_memcpy(&dsc.header, data, 12);
        dsc.data = data + 12;
        dsc.data_size = static_cast<uint32_t>(size - 12);
        lv_image_set_src(img, &dsc);
        d.refresh();
        lv_image_set_src(img, nullptr);
    }
    return 0;
}
