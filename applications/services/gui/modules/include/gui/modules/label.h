// Label module: a widget holding an inner graphics-library label that shows
// the module's own string. Fonts come from the font registry or the theme.
#pragma once

#include <gui/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Label Label;

typedef enum {
    LabelFontSizeSmall = 0,
    LabelFontSizeNormal = 1,
    LabelFontSizeLarge = 2,
} LabelFontSize;

typedef enum {
    LabelLongContentModeWrap = 0,
    LabelLongContentModeDots = 1,
    LabelLongContentModeScroll = 2,
    LabelLongContentModeScrollCircular = 3,
    LabelLongContentModeClip = 4,
    // A count of modes, not a mode.
    LabelLongContentModeCount = 5,
} LabelLongContentMode;

typedef enum {
    TextAlignAuto = 0,
    TextAlignLeft = 1,
    TextAlignCenter = 2,
    TextAlignRight = 3,
    // A count of alignments, not an alignment.
    TextAlignMax = 4,
} TextAlign;

// Blue, green, red, alpha.
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t alpha;
} Color;

extern const lv_obj_class_t label_lvgl_class;

Label* label_alloc(Widget* parent);
Widget* label_get_base(Label* label);
void label_set_text(Label* label, const char* text);
// The compiler checks the arguments against fmt, which is argument 2, with the values starting at
// argument 3.
void label_set_text_fmt(Label* label, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* label_get_text(Label* label);
void label_set_text_color(Label* label, Color color);
void label_set_text_font_size(Label* label, LabelFontSize size);
void label_set_text_align(Label* label, TextAlign align);
void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration);
void label_set_font(Label* label, const char* font_path);
const lv_font_t* label_get_font(Label* label);

#ifdef __cplusplus
}
#endif
