// Animation player module: plays an animation file (lib/anim_file) on a
// canvas from a graphics-library timer at the file's frame rate.
#pragma once

#include <anim_file/anim_file.h>
#include <gui/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimPlayer AnimPlayer;
typedef void (*AnimPlayerFrameCallback)(AnimPlayer* player, const AnimFileFrameInfo* info, void* context);

extern const lv_obj_class_t anim_player_lvgl_class;

AnimPlayer* anim_player_alloc(Widget* parent);
Widget* anim_player_get_base(AnimPlayer* player);
// Loads and starts the file ("default", looping); the same path again keeps
// everything; null stops and forgets. Whether a file is loaded.
bool anim_player_set_source(AnimPlayer* player, const char* file_path);
bool anim_player_set_section(AnimPlayer* player, AnimFilePlayFlag flags, const char* name);
bool anim_player_start(AnimPlayer* player);
bool anim_player_pause(AnimPlayer* player);
void anim_player_set_frame_callback(AnimPlayer* player, AnimPlayerFrameCallback callback, void* context);

#ifdef __cplusplus
}
#endif
