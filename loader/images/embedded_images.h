// The Loader's pictures as compiled-in PNG files, indexed 0 to 39 (roles in
// picture.cpp).  The table is generated at build time from image_NN.png.
#pragma once

#include <cstddef>

struct EmbeddedImage {
    const unsigned char* data;
    std::size_t size;
};

constexpr int EMBEDDED_IMAGE_COUNT = 40;
extern const EmbeddedImage embedded_images[EMBEDDED_IMAGE_COUNT];
