/* Single compilation unit for the stb PNG reader and writer used by the golden tests. */
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image_write.h>
#include <stb/stb_image.h>
