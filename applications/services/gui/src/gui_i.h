// Inside of the GUI service.
#pragma once

#include <gui/gui.h>
#include <lvgl.h>
#include <mivo/core.h>

#define GUI_FRONT_WIDTH 72
#define GUI_FRONT_HEIGHT 16
// 72 * 16 * 3 = 3456 bytes, the frame size the front display service takes.
#define GUI_FRONT_BUFFER_SIZE (GUI_FRONT_WIDTH * GUI_FRONT_HEIGHT * 3)
#define GUI_BACK_MAIN_MARGIN 12  // rightmost columns of the back panel kept free
#define GUI_INPUT_QUEUE_SIZE 16
// Each tick of this period runs the library's timer handler.
#define GUI_TICK_MS 8

// This is a singly linked list node, kept in registration order.
typedef struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    struct GuiInputItem* next;
} GuiInputItem;

typedef struct {
    GuiInputItem* head;
} GuiInputItemList;

// Each layer has one root object per display, plus its own input callbacks.
struct GuiLayer {
    GuiInputItemList input_list;
    lv_obj_t* root_objs[GuiDisplayIdMax];
};

typedef struct {
    lv_display_t* lv_display;
    uint8_t* draw_buffer;
    // driver is the display service record, cast to the front or back service type in the flush
    // callbacks.
    void* driver;
} GuiDisplay;

struct Gui {
    void* power;
    MivoEventLoop* event_loop;
    MivoMessageQueue* input_queue;
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
};

void gui_flush_front_callback(lv_display_t* display, const lv_area_t* area, uint8_t* px_map);
void gui_flush_back_callback(lv_display_t* display, const lv_area_t* area, uint8_t* px_map);
void gui_log_callback(lv_log_level_t level, const char* buf);
