// The image information header: reserved in the loader's data, filled by the
// image tool, which finds it by its magic.
#include "loader_image.h"

__attribute__((used)) Image_info image_info = {"<< Mivo Bootstrap Image Info >>", {}};
