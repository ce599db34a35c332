// The GUI service: the one graphics-library instance driving both displays
// (front 72 x 16 RGB888, back 160 x 80 L8), four layers with a root object
// per display, and the routing of input events to widgets and callbacks.
//
// Threads other than the GUI thread change graphics objects only between
// gui_lock and gui_unlock. The lock is the library's global lock and is not
// recursive: code running inside the library's timers, flush callbacks or
// the input routing already holds it and must not take it again.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <gui/input.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "gui"

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;
typedef struct Widget Widget;

typedef enum {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

typedef enum {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

// Returns whether it consumed the event.
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

// Service thread entry ("Gui", 8192-byte stack).
int32_t gui_srv(void* context);
Gui* gui_alloc(void);

void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id);
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id);
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
// Removes the first entry with this callback and context.
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
// The display's full-frame buffer.
uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id);
// Queues an input event for the GUI thread; false when the queue is full.
bool gui_send_input(Gui* gui, const InputEvent* event);

#ifdef __cplusplus
}
#endif
