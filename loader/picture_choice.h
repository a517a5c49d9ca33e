// Which of the 40 pictures shows a picture state for a board of a code size.
#pragma once

#include <cstdint>

// First index of the family's group of five board pictures.
int picture_group_first_index(int32_t code_size);
// The image index for picture states 10 to 14; 9 (no board) for every other state.
int picture_image_index(int picture_state, int32_t code_size);
