#include <algorithm>

#include "qv/winui/prompt.hpp"

namespace qv::winui {

WindowOrigin prompt_origin(int screen_width, int screen_height) {
    return {std::max((screen_width - prompt_width) / 2, 0), std::max((screen_height - prompt_height) / 3, 0)};
}

}  // namespace qv::winui
