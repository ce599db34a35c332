/**
 * @file lv_image.c
 * Image widget. Descriptor sources are drawn in place; file sources are read
 * and checked once when set, and the pixels kept until the source changes.
 */
#include "lv_image.h"
#include "../core/lv_obj_internal.h"
#include "../libs/lv_image_decoder.h"
#include "../misc/lv_log.h"
#include "../stdlib/lv_mem.h"
#include "../stdlib/lv_string.h"

#define MY_CLASS (&lv_image_class)

static void lv_image_constructor(const lv_obj_class_t * class_p, lv_obj_t * obj);
static void lv_image_destructor(const lv_obj_class_t * class_p, lv_obj_t * obj);
static void lv_image_event(const lv_obj_class_t * class_p, lv_event_t * e);

/* Both sizes default to LV_SIZE_CONTENT, so the object's size follows the GET_SELF_SIZE answer
   below. */
const lv_obj_class_t lv_image_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = lv_image_constructor,
    .destructor_cb = lv_image_destructor,
    .event_cb = lv_image_event,
    .name = "image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .instance_size = sizeof(lv_image_t),
};

lv_obj_t * lv_image_create(lv_obj_t * parent)
{
    lv_obj_t * obj = lv_obj_class_create_obj(MY_CLASS, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

/* The source is classified by its first byte: printable ASCII 0x20..0x7F is a path string, 0x80
   and above a symbol, and LV_IMAGE_HEADER_MAGIC a descriptor. NULL and other control bytes are
   unknown. */
lv_image_src_t lv_image_src_get_type(const void * src)
{
    if(src == NULL) return LV_IMAGE_SRC_UNKNOWN;
    uint8_t b = *(const uint8_t *)src;
    if(b >= 0x20 && b <= 0x7F) return LV_IMAGE_SRC_FILE;
    if(b >= 0x80) return LV_IMAGE_SRC_SYMBOL;
    if(b == LV_IMAGE_HEADER_MAGIC) return LV_IMAGE_SRC_VARIABLE;
    return LV_IMAGE_SRC_UNKNOWN;
}

/* The path is freed only for file sources, since those are lv_strdup copies, while descriptor
   sources stay the caller's. Zeroing w and h makes GET_SELF_SIZE add nothing. */
static void drop_src(lv_image_t * img)
{
    if(img->src_type == LV_IMAGE_SRC_FILE) lv_free((void *)img->src);
    lv_draw_buf_destroy(img->decoded);
    img->decoded = NULL;
    img->src = NULL;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
    img->w = 0;
    img->h = 0;
}

static void lv_image_constructor(const lv_obj_class_t * class_p, lv_obj_t * obj)
{
    LV_UNUSED(class_p);
    lv_image_t * img = (lv_image_t *)obj;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
    lv_obj_add_flag(obj, LV_OBJ_FLAG_ADV_HITTEST);
}

/* Releases the copied path and the decoded pixels with the object. */
static void lv_image_destructor(const lv_obj_class_t * class_p, lv_obj_t * obj)
{
    LV_UNUSED(class_p);
    drop_src((lv_image_t *)obj);
}

/* Decoded file pixels come first; a descriptor source draws from wrapped, which points at the
   caller's data; anything else draws nothing. */
static const lv_draw_buf_t * pixels(lv_image_t * img)
{
    if(img->decoded) return img->decoded;
    if(img->src_type == LV_IMAGE_SRC_VARIABLE) return &img->wrapped;
    return NULL;
}

static void lv_image_event(const lv_obj_class_t * class_p, lv_event_t * e)
{
    LV_UNUSED(class_p);
    if(lv_obj_event_base(MY_CLASS, e) != LV_RESULT_OK) return;
    lv_event_code_t code = lv_event_get_code(e);
    lv_obj_t * obj = lv_event_get_current_target_obj(e);
    lv_image_t * img = (lv_image_t *)obj;
    if(code == LV_EVENT_GET_SELF_SIZE) {
        lv_point_t * p = lv_event_get_param(e);
        /* Only raises the proposed size to the image's size and never shrinks it. */
        p->x = LV_MAX(p->x, img->w);
        p->y = LV_MAX(p->y, img->h);
    }
    else if(code == LV_EVENT_DRAW_MAIN) {
        const lv_draw_buf_t * px = pixels(img);
        if(px == NULL) return;
        lv_draw_image_dsc_t dsc;
        lv_obj_init_draw_image_dsc(obj, LV_PART_MAIN, &dsc);
        if(dsc.opa < LV_OPA_MIN) return;
        dsc.src = img->src;
        dsc.header = px->header;
        lv_area_t content;
        lv_obj_get_content_coords(obj, &content);
        lv_area_t at = content;
        /* Centres the image: content 100 wide with an image 40 wide moves x1 by 30, and x2 = x1 +
           39. A larger image gets a negative offset and is cut by the clip below. */
        at.x1 += (lv_area_get_width(&content) - img->w) / 2;
        at.y1 += (lv_area_get_height(&content) - img->h) / 2;
        at.x2 = at.x1 + img->w - 1;
        at.y2 = at.y1 + img->h - 1;
        lv_layer_t * layer = lv_event_get_layer(e);
        /* The clip is narrowed to the content area for this draw and then restored, so padding
           stays empty and later drawing on the layer keeps its old clip. */
        lv_area_t saved = layer->_clip_area;
        lv_area_t clip;
        if(lv_area_intersect(&clip, &saved, &content)) {
            layer->_clip_area = clip;
            lv_draw_image_buf(layer, &dsc, px, &at);
        }
        layer->_clip_area = saved;
    }
}

/* Failing to decode a file or read a descriptor's info keeps the previous source and only logs.
   Unknown and symbol sources clear it. */
void lv_image_set_src(lv_obj_t * obj, const void * src)
{
    if(obj == NULL) return;
    lv_image_t * img = (lv_image_t *)obj;
    lv_obj_invalidate(obj);
    lv_image_src_t type = lv_image_src_get_type(src);
    if(type == LV_IMAGE_SRC_UNKNOWN || type == LV_IMAGE_SRC_SYMBOL) {
        if(src) LV_LOG_WARN("unsupported image source");
        drop_src(img);
        lv_obj_refresh_self_size(obj);
        return;
    }
    lv_image_header_t header;
    if(type == LV_IMAGE_SRC_FILE) {
        /* The same path already decoded returns at once; the file is not read again, even if it
           changed. */
        if(img->src_type == LV_IMAGE_SRC_FILE && img->src && lv_strcmp(img->src, src) == 0 && img->decoded) {
            return;
        }
        /* decoding reads and checks the header itself: the file is opened once */
        lv_draw_buf_t * decoded = lv_image_decoder_decode(src);
        /* The path is copied only after a successful decode. If either step fails, both are
           released and the old image stays. */
        char * path = decoded ? lv_strdup(src) : NULL;
        if(path == NULL) {
            lv_draw_buf_destroy(decoded);
            LV_LOG_WARN("failed to decode the image");
            return;
        }
        header = decoded->header;
        /* drop_src runs only once the new pixels and path exist, so a failed set never leaves the
           widget empty. */
        drop_src(img);
        img->decoded = decoded;
        img->src = path;
    }
    else {
        if(lv_image_decoder_get_info(src, &header) != LV_RESULT_OK) {
            LV_LOG_WARN("failed to get image info");
            return;
        }
        /* The descriptor is held by pointer, not copied, so it and its data must stay valid while
           shown. */
        const lv_image_dsc_t * dsc = src;
        drop_src(img);
        lv_memzero(&img->wrapped, sizeof(img->wrapped));
        img->wrapped.header = header;
        img->wrapped.data = (uint8_t *)dsc->data;
        img->wrapped.data_size = dsc->data_size;
        img->src = src;
    }
    img->src_type = type;
    img->cf = (uint8_t)header.cf;
    img->w = (int32_t)header.w;
    img->h = (int32_t)header.h;
    /* w and h come from the new header, and refreshing the self size lets an LV_SIZE_CONTENT
       object follow them. */
    lv_obj_refresh_self_size(obj);
    lv_obj_invalidate(obj);
}

const void * lv_image_get_src(lv_obj_t * obj) { return obj ? ((lv_image_t *)obj)->src : NULL; }
