/* The stb PNG reader and writer for the golden images. */
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image_write.h>
#include <stb/stb_image.h>
