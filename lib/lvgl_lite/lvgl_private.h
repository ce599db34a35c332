/**
 * @file lvgl_private.h
 * Structures a widget written outside the library needs (object, class,
 * event, theme records). In lvgl_lite they are all public in lvgl.h already;
 * this header exists so code that includes it for LVGL v9.2 builds here too.
 */
#ifndef LVGL_PRIVATE_H
#define LVGL_PRIVATE_H
#include "lvgl.h"
#endif
