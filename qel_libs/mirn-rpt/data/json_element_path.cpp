#include <mirn-rpt/data/json_element_path.h>

#include <mirn-rpt/data/json_element.h>

#include <climits>

namespace qeljson {

int read_path_index(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

std::string_view next_path_step(std::string_view path, path_step &step)
{
    step = path_step();
    std::size_t dot = path.find('.');
    std::string_view head = path.substr(0, dot);
    std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);

    std::size_t open = head.find('[');
    std::size_t close = open == std::string_view::npos ? open : head.find(']', open + 1);
    if (close == std::string_view::npos) {
        step.name = head;
        return rest;
    }
    if (open > 0) {
        step.name = head.substr(0, open);
        return path.substr(open);
    }
    std::string_view text = head.substr(1, close - 1);
    step.is_index = true;
    if (text.empty()) {
        step.index = -1;
        return rest;
    }
    if (text.front() == '+') {
        step.insert = true;
        text.remove_prefix(1);
    }
    step.index = read_path_index(text);
    return rest;
}

const element *find_path(const element &root, std::string_view path)
{
    const element *at = &root;
    path_step step;
    while (at && !path.empty()) {
        path = next_path_step(path, step);
        if (step.is_index) {
            const element::array_t *items = at->array_value();
            if (!items)
                return nullptr;
            if (step.index == -1)
                at = items->empty() ? nullptr : &items->back();
            else if (step.index >= 0 && static_cast<std::size_t>(step.index) < items->size())
                at = &(*items)[static_cast<std::size_t>(step.index)];
            else
                at = nullptr;
        } else {
            const element::object_t *members = at->object_value();
            if (!members)
                return nullptr;
            auto found = members->find(std::string(step.name));
            at = found == members->end() ? nullptr : &found->second;
        }
    }
    return at;
}

} // namespace qeljson
