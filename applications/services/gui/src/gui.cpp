// The GUI service: one graphics-library instance, two displays in direct
// mode with one full-frame buffer each, rendering from the library's timers
// on the GUI thread's 8 ms tick, and input routing through the layers.
#include "gui_i.h"

#include <gui/widget.h>
#include <lvgl_addons/lv_storage_fs.h>
#include <lvgl_addons/lv_themes.h>

#include <stdlib.h>
#include <string.h>

#include "gui_display_services.h"

#define TAG "Gui"

static void gui_tick_callback(void* context) {
    (void)context;
    // Runs the library's due timers, which include rendering and animation timers, on every
    // event-loop tick.
    lv_timer_periodic_handler();
}

// ---- flushes ----------------------------------------------------------------------

static GuiDisplay* gui_flush_display(lv_display_t* display, const uint8_t* px_map) {
    // The user data is the GuiDisplay set in gui_init_display.
    GuiDisplay* gui_display = static_cast<GuiDisplay*>(lv_display_get_user_data(display));
    mivo_check(gui_display);
    // With one buffer in direct mode, px_map must be this display's own draw buffer.
    mivo_check(px_map == gui_display->draw_buffer, "Gui: flush of a foreign buffer");
    return gui_display;
}

// In direct mode every refreshed area comes with the start of the one frame
// buffer; the display services take whole frames, so the area is not used.
void gui_flush_front_callback(lv_display_t* display, const lv_area_t* area, uint8_t* px_map) {
    (void)area;
    GuiDisplay* gui_display = gui_flush_display(display, px_map);
    // front_display_draw returns once the service has its own copy of the frame, so signalling
    // ready right after it lets the library draw into the buffer again.
    front_display_draw(static_cast<FrontDisplaySrv*>(gui_display->driver), gui_display->draw_buffer);
    lv_display_flush_ready(display);
}

void gui_flush_back_callback(lv_display_t* display, const lv_area_t* area, uint8_t* px_map) {
    (void)area;
    GuiDisplay* gui_display = gui_flush_display(display, px_map);
    // back_display_draw hands the frame to the panel and returns before the flush is marked ready.
    back_display_draw(static_cast<BackDisplaySrv*>(gui_display->driver), gui_display->draw_buffer);
    lv_display_flush_ready(display);
}

void gui_log_callback(lv_log_level_t level, const char* buf) {
    // The library ends each line with a newline: drop the last character.
    size_t length = strlen(buf);
    // The last character is dropped. For example, "abc\n" (4 characters) becomes "abc". An empty
    // string gives an empty line rather than a length of -1.
    char* line = strndup(buf, length ? length - 1 : 0);
    MivoLogLevel mivo_level;
    switch (level) {
    case LV_LOG_LEVEL_INFO:
        mivo_level = MivoLogLevelInfo;
        break;
    case LV_LOG_LEVEL_WARN:
        mivo_level = MivoLogLevelWarn;
        break;
    case LV_LOG_LEVEL_ERROR:
        mivo_level = MivoLogLevelError;
        break;
    // Levels not listed above, such as trace and user, are logged as debug.
    default:
        mivo_level = MivoLogLevelDebug;
        break;
    }
    mivo_log_print_format(mivo_level, TAG, "%s", line);
    free(line);
}

// ---- input ------------------------------------------------------------------------

static bool gui_layer_feed_input(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    // Every widget that is a direct child of the layer's root on each display gets the event.
    // Objects of other classes are skipped.
    for (int display = 0; display < GuiDisplayIdMax; ++display) {
        lv_obj_t* root = layer->root_objs[display];
        uint32_t count = lv_obj_get_child_count(root);
        for (uint32_t i = 0; i < count; ++i) {
            lv_obj_t* child = lv_obj_get_child(root, (int32_t)i);
            if (!lv_obj_has_class(child, &widget_lvgl_class)) continue;
            // widget_input is called before the ||, so every widget sees the event even after one
            // has consumed it.
            consumed = widget_input(reinterpret_cast<Widget*>(child), event) || consumed;
        }
    }
    return consumed;
}

static bool gui_layer_feed_user_input(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for (GuiInputItem* item = layer->input_list.head; item; item = item->next) {
        // Callbacks run in registration order, and all of them run. The result is true if any one
        // of them consumed the event.
        consumed = item->callback(event, item->context) || consumed;
    }
    return consumed;
}

static void gui_input_queue_callback(MivoEventLoopObject* object, void* context) {
    Gui* gui = static_cast<Gui*>(context);
    mivo_check(object == static_cast<void*>(gui->input_queue), "Gui: input from a foreign object");
    // The queue is drained under the library lock, so widget handlers and callbacks may touch
    // widgets.
    lv_lock();
    InputEvent event;
    // The zero timeout makes this a non-blocking drain of every queued event.
    while (mivo_message_queue_get(gui->input_queue, &event, 0) == MivoStatusOk) {
        // Layers are tried in id order starting at GuiLayerIdSystem, and the first layer that
        // consumes the event ends routing for it. Within a layer, user callbacks run only when no
        // widget consumed the event.
        for (int layer = GuiLayerIdSystem; layer < GuiLayerIdMax; ++layer) {
            GuiLayer* gui_layer = &gui->layers[layer];
            if (gui_layer_feed_input(gui_layer, &event) || gui_layer_feed_user_input(gui_layer, &event)) break;
        }
    }
    lv_unlock();
}

// ---- start ------------------------------------------------------------------------

static void gui_init_display(Gui* gui, GuiDisplayId id, int32_t width, int32_t height, uint32_t bytes_per_pixel,
                             lv_color_format_t format, const char* record, lv_display_flush_cb_t flush,
                             lv_theme_t* (*theme_alloc)(lv_display_t*)) {
    GuiDisplay* display = &gui->displays[id];
    // The front display is 72 * 16 * 3 = 3456 bytes. The back display uses 1 byte per pixel (L8).
    uint32_t size = (uint32_t)(width * height) * bytes_per_pixel;
    display->draw_buffer = static_cast<uint8_t*>(malloc(size));
    display->lv_display = lv_display_create(width, height);
    display->driver = mivo_record_open(record);
    lv_display_set_user_data(display->lv_display, display);
    lv_display_set_flush_cb(display->lv_display, flush);
    lv_display_set_color_format(display->lv_display, format);
    // Direct mode with a single full-frame buffer and no second buffer is what gui_flush_display
    // checks for.
    lv_display_set_buffers(display->lv_display, display->draw_buffer, nullptr, size, LV_DISPLAY_RENDER_MODE_DIRECT);
    lv_display_set_theme(display->lv_display, theme_alloc(display->lv_display));
}

static void gui_set_root(Gui* gui, GuiLayerId layer, GuiDisplayId display, lv_obj_t* root) {
    // Each layer root can be set only once per display; this relies on the zeroed Gui.
    mivo_check(gui->layers[layer].root_objs[display] == nullptr, "Gui: layer root set twice");
    // Layer roots are made non-scrollable.
    lv_obj_remove_flag(root, LV_OBJ_FLAG_SCROLLABLE);
    gui->layers[layer].root_objs[display] = root;
}

static void gui_init_layers(Gui* gui) {
    for (int layer = 0; layer < GuiLayerIdMax; ++layer) {
        for (int d = 0; d < GuiDisplayIdMax; ++d) {
            lv_display_t* display = gui->displays[d].lv_display;
            lv_obj_t* root = nullptr;
            switch (layer) {
            case GuiLayerIdSystem:
                root = lv_display_get_layer_sys(display);
                break;
            case GuiLayerIdTop:
                root = lv_display_get_layer_top(display);
                break;
            case GuiLayerIdMain:
                // On the front display, the main root is the active screen itself. On the back
                // display it is a child object of the screen, made narrower.
                if (d == GuiDisplayIdFront) {
                    root = lv_display_get_screen_active(display);
                } else {
                    // The back's rightmost columns stay clear of main content.
                    lv_obj_t* screen = lv_display_get_screen_active(display);
                    root = lv_obj_create(screen);
                    // For example, a back panel width W gives a main root width of W - 12.
                    lv_obj_set_size(root, lv_display_get_horizontal_resolution(display) - GUI_BACK_MAIN_MARGIN,
                                    lv_display_get_vertical_resolution(display));
                }
                break;
            // Every layer id not named above gets the display's bottom layer.
            default:
                root = lv_display_get_layer_bottom(display);
                break;
            }
            gui_set_root(gui, (GuiLayerId)layer, (GuiDisplayId)d, root);
        }
        gui->layers[layer].input_list.head = nullptr;
    }
}

Gui* gui_alloc(void) {
    Gui* gui = static_cast<Gui*>(malloc(sizeof(Gui)));
    // Zeroing leaves every root and list empty, which gui_set_root's check depends on.
    memset(gui, 0, sizeof(Gui));
    gui->power = mivo_record_open(RECORD_POWER);

    gui->event_loop = mivo_event_loop_alloc();
    // The queue holds up to 16 input events.
    gui->input_queue = mivo_message_queue_alloc(GUI_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    mivo_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue, MivoEventLoopEventIn,
                                            gui_input_queue_callback, gui);
    mivo_event_loop_tick_set(gui->event_loop, GUI_TICK_MS, gui_tick_callback, gui);

    // The library and its tick, delay and log hooks are set up before any display is created.
    lv_init();
    lv_storage_driver_init();
    lv_tick_set_cb(mivo_get_tick);
    lv_delay_set_cb(mivo_delay_ms);
    lv_log_register_print_cb(gui_log_callback);

    gui_init_display(gui, GuiDisplayIdFront, GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT, 3, LV_COLOR_FORMAT_RGB888,
                     RECORD_FRONT_DISPLAY, gui_flush_front_callback, lv_theme_front_alloc);
    gui_init_display(gui, GuiDisplayIdBack, (int32_t)back_display_get_width(), (int32_t)back_display_get_height(), 1,
                     LV_COLOR_FORMAT_L8, RECORD_BACK_DISPLAY, gui_flush_back_callback, lv_theme_back_alloc);
    gui_init_layers(gui);

    // The record is published only after both displays and all layers are ready.
    mivo_record_create(RECORD_GUI, gui);
    return gui;
}

int32_t gui_srv(void* context) {
    (void)context;
    Gui* gui = gui_alloc();
    // This blocks running the event loop; all GUI work happens in its callbacks.
    mivo_event_loop_run(gui->event_loop);
    return 0;
}

// ---- interface ------------------------------------------------------------------------

void gui_lock(Gui* gui) {
    mivo_check(gui);
    lv_lock();
}

void gui_unlock(Gui* gui) {
    mivo_check(gui);
    lv_unlock();
}

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id) {
    mivo_check(gui);
    // layer_id may go up to GuiLayerIdBottom.
    mivo_check((unsigned)layer_id <= GuiLayerIdBottom);
    return &gui->layers[layer_id];
}

Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    mivo_check(layer);
    mivo_check((unsigned)display_id < GuiDisplayIdMax);
    return reinterpret_cast<Widget*>(layer->root_objs[display_id]);
}

void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    mivo_check(layer);
    mivo_check(callback);
    GuiInputItem* item = static_cast<GuiInputItem*>(malloc(sizeof(GuiInputItem)));
    item->callback = callback;
    item->context = context;
    item->next = nullptr;
    // New items are appended at the tail, so callbacks run in registration order.
    GuiInputItem** tail = &layer->input_list.head;
    while (*tail) tail = &(*tail)->next;
    *tail = item;
}

// Only the first item with the same callback and context is removed. No match does nothing.
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    mivo_check(layer);
    for (GuiInputItem** at = &layer->input_list.head; *at; at = &(*at)->next) {
        if ((*at)->callback == callback && (*at)->context == context) {
            GuiInputItem* item = *at;
            *at = item->next;
            free(item);
            return;
        }
    }
}

uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id) {
    mivo_check(gui);
    mivo_check((unsigned)display_id < GuiDisplayIdMax);
    return gui->displays[display_id].draw_buffer;
}

bool gui_send_input(Gui* gui, const InputEvent* event) {
    mivo_check(gui);
    mivo_check(event);
    // The put does not wait. It returns false when it fails, for example when 16 events are
    // already queued.
    return mivo_message_queue_put(gui->input_queue, event, 0) == MivoStatusOk;
}
