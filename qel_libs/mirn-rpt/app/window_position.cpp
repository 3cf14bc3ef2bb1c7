#include <mirn-rpt/app/window_position.h>

#include <mirn-rpt/core/strings.h>

namespace mirn::light {

bool position(mirn_abi::Point &out, const std::string &text, const mirn_abi::Rect &screen,
              const mirn_abi::Rect &window)
{
    if (text.empty())
        return false;
    const size_t open = text.find('(');
    const std::string anchor = text.substr(0, open);
    int32_t x = 0;
    int32_t y = 0;
    if (open != std::string::npos) {
        const size_t comma = text.find(',', open + 1);
        x = destringify<int32_t>(text.substr(open + 1, comma == std::string::npos ? std::string::npos : comma - open - 1));
        if (comma != std::string::npos) {
            const size_t close = text.find(')', comma + 1);
            y = destringify<int32_t>(
                text.substr(comma + 1, close == std::string::npos ? std::string::npos : close - comma - 1));
        }
    }
    if (x < 0 || x > screen.width / 2 || y < 0 || y > screen.height / 2)
        return false;
    const int64_t right = int64_t(screen.x) + screen.width - window.width - x;
    const int64_t bottom = int64_t(screen.y) + screen.height - window.height - y;
    if (anchor == "center") {
        out.x = window.width > screen.width ? 0 : (screen.width - window.width) / 2;
        out.y = window.height > screen.height ? 0 : (screen.height - window.height) / 2;
    } else if (anchor == "lefttop") {
        out = {x, y};
    } else if (anchor == "righttop") {
        out = {static_cast<int32_t>(right), y};
    } else if (anchor == "leftbottom") {
        out = {x, static_cast<int32_t>(bottom)};
    } else if (anchor == "rightbottom") {
        out = {static_cast<int32_t>(right), static_cast<int32_t>(bottom)};
    } else {
        return false;
    }
    return true;
}

} // namespace mirn::light
