/**
 * @file lv_conf_internal.h
 * Build-time configuration of lvgl_lite. Every value can be overridden with a
 * compiler definition; the defaults are what the device uses.
 */
#ifndef LV_CONF_INTERNAL_H
#define LV_CONF_INTERNAL_H

/* Marks a function that the library's own files share but that is not part of
 * its interface: the firmware image keeps it local (hidden symbols are made
 * local when the image is pre-linked), so nothing outside can bind to it. */
#define LV_INTERNAL __attribute__((visibility("hidden")))

#ifndef LV_COLOR_DEPTH
#define LV_COLOR_DEPTH 24
#endif
#ifndef LV_DPI_DEF
#define LV_DPI_DEF 130
#endif
/** Display refresh period in ms (the GUI ticks at half of it). */
#ifndef LV_DEF_REFR_PERIOD
#define LV_DEF_REFR_PERIOD 16
#endif
#ifndef LV_DRAW_BUF_STRIDE_ALIGN
#define LV_DRAW_BUF_STRIDE_ALIGN 1
#endif
#ifndef LV_DRAW_BUF_ALIGN
#define LV_DRAW_BUF_ALIGN 4
#endif
/** Drive used for paths that carry no "X:" prefix; '\0' = first char is the letter. */
#ifndef LV_FS_DEFAULT_DRIVE_LETTER
#define LV_FS_DEFAULT_DRIVE_LETTER 'C'
#endif
#ifndef LV_FS_MAX_FN_LENGTH
#define LV_FS_MAX_FN_LENGTH 64
#endif
#ifndef LV_FS_MAX_PATH_LENGTH
#define LV_FS_MAX_PATH_LENGTH 256
#endif
#ifndef LV_USE_FLEX
#define LV_USE_FLEX 1
#endif
#ifndef LV_USE_LOG
#define LV_USE_LOG 1
#endif
#ifndef LV_LOG_LEVEL
#define LV_LOG_LEVEL LV_LOG_LEVEL_WARN
#endif
#ifndef LV_LABEL_DOT_NUM
#define LV_LABEL_DOT_NUM 3
#endif
#ifndef LV_LABEL_WAIT_CHAR_COUNT
#define LV_LABEL_WAIT_CHAR_COUNT 3
#endif
#ifndef LV_INV_BUF_SIZE
#define LV_INV_BUF_SIZE 32
#endif
#ifndef LV_TXT_BREAK_CHARS
#define LV_TXT_BREAK_CHARS " ,.;:-_)]}"
#endif
#ifndef LV_FONT_FMT_TXT_LARGE
#define LV_FONT_FMT_TXT_LARGE 0
#endif
#ifndef LV_USE_FONT_COMPRESSED
#define LV_USE_FONT_COMPRESSED 1
#endif
#ifndef LV_USE_OS
#define LV_USE_OS LV_OS_CUSTOM
#endif

#endif /* LV_CONF_INTERNAL_H */
