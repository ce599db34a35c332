/**
 * @file lvgl.h
 * lvgl_lite: the subset of the LVGL v9 API this product's GUI uses, with the
 * same names, types, values and behaviour. Include only this header.
 */
#ifndef LVGL_H
#define LVGL_H

#define LVGL_VERSION_MAJOR 9
#define LVGL_VERSION_MINOR 2
#define LVGL_VERSION_PATCH 0
#define LVGL_VERSION_INFO "lite"

#include "src/lv_conf_internal.h"
#include "src/misc/lv_types.h"
#include "src/misc/lv_area.h"
#include "src/misc/lv_color.h"
#include "src/misc/lv_assert.h"
#include "src/misc/lv_log.h"
#include "src/misc/lv_fs.h"
#include "src/misc/lv_timer.h"
#include "src/misc/lv_style.h"
#include "src/misc/lv_event.h"
#include "src/misc/lv_text.h"
#include "src/stdlib/lv_mem.h"
#include "src/stdlib/lv_string.h"
#include "src/stdlib/lv_sprintf.h"
#include "src/tick/lv_tick.h"
#include "src/osal/lv_os.h"
#include "src/draw/lv_image_dsc.h"
#include "src/draw/lv_draw_buf.h"
#include "src/draw/lv_draw.h"
#include "src/font/lv_font.h"
#include "src/core/lv_obj.h"
#include "src/display/lv_display.h"
#include "src/themes/lv_theme.h"
#include "src/layouts/lv_flex.h"
#include "src/widgets/lv_label.h"
#include "src/widgets/lv_image.h"
#include "src/widgets/lv_bar.h"
#include "src/widgets/lv_canvas.h"
#include "src/libs/lv_image_decoder.h"
#include "src/lv_init.h"

#if __has_include("src/font/lv_font_fmt_txt.h")
#include "src/font/lv_font_fmt_txt.h"
#endif
#if __has_include("src/font/lv_binfont_loader.h")
#include "src/font/lv_binfont_loader.h"
#endif

#endif /* LVGL_H */
