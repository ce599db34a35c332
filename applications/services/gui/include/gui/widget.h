// The widget: a graphics-library object (lv_obj_t first, so a widget is
// usable wherever an object is) with an optional input handler. Every GUI
// module is a widget. Call with the GUI lock held.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <gui/gui.h>
#include <gui/input.h>
#include <lvgl.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef bool (*WidgetInputFeedCallback)(Widget* widget, const InputEvent* event);

struct Widget {
    lv_obj_t obj;
    WidgetInputFeedCallback input_feed_callback;
};

typedef enum {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} Align;

typedef enum {
    WidgetScrollBarModeOff = 0,
    WidgetScrollBarModeOn = 1,
    WidgetScrollBarModeActive = 2,
    WidgetScrollBarModeAuto = 3,
    WidgetScrollBarModeCount = 4,
} WidgetScrollBarMode;

extern const lv_obj_class_t widget_lvgl_class;

Widget* widget_alloc(Widget* parent);
void widget_free(Widget* widget);
void widget_set_width(Widget* widget, int32_t width);
void widget_set_height(Widget* widget, int32_t height);
void widget_set_size(Widget* widget, int32_t width, int32_t height);
void widget_set_size_content(Widget* widget);
void widget_set_height_content(Widget* widget);
void widget_set_align(Widget* widget, Align align);
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_hidden(Widget* widget, bool hidden);
void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode);
void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback);
// Passes an event into the widget tree; whether anything consumed it.
bool widget_input(Widget* widget, const InputEvent* event);

#ifdef __cplusplus
}
#endif
