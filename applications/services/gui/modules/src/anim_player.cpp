// Animation player module: an animation file decoded frame by frame into a
// canvas buffer from a graphics-library timer on the GUI thread.
#include <gui/modules/anim_player.h>
#include <gui/modules/image.h>

#include <mivo/core.h>
#include <storage/storage.h>

#include <stdlib.h>
#include <string.h>

// The graphics library allocates instance_size bytes for each object and every function here casts
// the object pointer straight to AnimPlayer. So base must stay the first member. The other fields
// start zeroed, which the null checks on file, file_path and canvas_buf rely on.
struct AnimPlayer {
    Widget base;
    lv_obj_t* canvas;
    // Both the canvas and the decoder point into this buffer. It is grown with realloc for each
    // new source and freed only in the destructor.
    uint8_t* canvas_buf;
    lv_timer_t* timer;
    char* file_path;
    Storage* storage;
    AnimFile* file;
    AnimPlayerFrameCallback frame_cb;
    void* frame_cb_context;
};

// The timer is created paused and is resumed only after a file loads, hence the check. Each tick
// decodes the next frame into canvas_buf and invalidates the canvas so it redraws. The optional
// callback then gets that frame's info.
static void anim_player_timer_cb(lv_timer_t* timer) {
    AnimPlayer* player = static_cast<AnimPlayer*>(lv_timer_get_user_data(timer));
    mivo_check(player->file, "AnimPlayer: timer without a file");
    AnimFileFrameInfo info = anim_file_frame(player->file);
    lv_obj_invalidate(player->canvas);
    if (player->frame_cb) player->frame_cb(player, &info, player->frame_cb_context);
}

static void anim_player_lvgl_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AnimPlayer* player = reinterpret_cast<AnimPlayer*>(obj);
    player->canvas = lv_canvas_create(obj);
    player->storage = static_cast<Storage*>(mivo_record_open(RECORD_STORAGE));
    // The timer starts with a 1000 ms placeholder period that set_source replaces. It repeats
    // forever (-1) and stays paused until a source loads.
    player->timer = lv_timer_create(anim_player_timer_cb, 1000, player);
    lv_timer_set_repeat_count(player->timer, -1);
    lv_timer_pause(player->timer);
}

static void anim_player_lvgl_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AnimPlayer* player = reinterpret_cast<AnimPlayer*>(obj);
    // The timer is deleted before the buffers below are freed, so its callback cannot run against
    // freed memory.
    lv_timer_delete(player->timer);
    free(player->canvas_buf);
    free(player->file_path);
    if (player->file) anim_file_free(player->file);
    mivo_record_close(RECORD_STORAGE);
}

const lv_obj_class_t anim_player_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = anim_player_lvgl_constructor,
    .destructor_cb = anim_player_lvgl_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-anim-play",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(AnimPlayer),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

extern "C" {

AnimPlayer* anim_player_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&anim_player_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<AnimPlayer*>(obj);
}

Widget* anim_player_get_base(AnimPlayer* player) {
    mivo_check(player);
    return &player->base;
}

// A path equal to the current one skips reloading and keeps the playback position. A different
// path pauses playback, drops the old file and loads the new one. A null path clears the source
// and returns false at once, without showing the error icon.
bool anim_player_set_source(AnimPlayer* player, const char* file_path) {
    mivo_check(player);
    bool same = player->file_path && file_path && strcmp(player->file_path, file_path) == 0;
    if (!same) {
        free(player->file_path);
        player->file_path = nullptr;
        lv_timer_pause(player->timer);
        if (player->file) anim_file_free(player->file);
        player->file = nullptr;
        if (!file_path) return false;

        player->file_path = strdup(file_path);
        player->file = anim_file_alloc(player->storage, file_path);
        if (player->file) {
            AnimFileInfo info = anim_file_info(player->file);
            player->canvas_buf = static_cast<uint8_t*>(realloc(player->canvas_buf, info.out_buffer_size));
            // The buffer is zeroed so nothing from an earlier source shows before the first
            // decoded frame.
            memset(player->canvas_buf, 0, info.out_buffer_size);
            anim_file_set_out_buf(player->file, player->canvas_buf);
            lv_canvas_set_buffer(player->canvas, player->canvas_buf, info.width, info.height,
                                 LV_COLOR_FORMAT_RGB888);
            anim_file_set_section(player->file, AnimFilePlayFlagLoop, "default");
            // The period is derived from the frame rate. For example, 25 fps gives 1000 / 25 = 40
            // ms, and an fps of 0 gives a period of 0.
            lv_timer_set_period(player->timer, info.fps ? 1000u / info.fps : 0u);
            anim_player_start(player);
        }
    }
    // This is reached when loading failed, or when the same path is set again after an earlier
    // failure. The canvas is pointed at the 9x9 I1 load-error icon in place of the frame buffer.
    if (!player->file) {
        lv_canvas_set_buffer(player->canvas, const_cast<uint8_t*>(I_load_error_9x9.data), 9, 9,
                             LV_COLOR_FORMAT_I1);
        lv_obj_invalidate(player->canvas);
        return false;
    }
    return true;
}

bool anim_player_set_section(AnimPlayer* player, AnimFilePlayFlag flags, const char* name) {
    mivo_check(player);
    if (!player->file) return false;
    return anim_file_set_section(player->file, flags, name);
}

bool anim_player_start(AnimPlayer* player) {
    mivo_check(player);
    if (!player->file) return false;
    lv_timer_resume(player->timer);
    // Marking the timer ready makes the first frame decode on the next handler run, not after a
    // full period.
    lv_timer_ready(player->timer);
    return true;
}

bool anim_player_pause(AnimPlayer* player) {
    mivo_check(player);
    if (!player->file) return false;
    lv_timer_pause(player->timer);
    return true;
}

void anim_player_set_frame_callback(AnimPlayer* player, AnimPlayerFrameCallback callback, void* context) {
    mivo_check(player);
    // A callback with a null context is allowed; a context without a callback is rejected.
    mivo_check(callback || !context, "AnimPlayer: context without a callback");
    player->frame_cb = callback;
    player->frame_cb_context = context;
}

}  // extern "C"
