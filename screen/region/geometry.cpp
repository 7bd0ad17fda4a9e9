#include "screen/region/geometry.hpp"

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <cmath>

namespace velmora::screen {

Rect Rect::standardized() const
{
    Rect result = *this;
    if (result.width < 0) {
        result.x += result.width;
        result.width = -result.width;
    }
    if (result.height < 0) {
        result.y += result.height;
        result.height = -result.height;
    }
    return result;
}

double Rect::minX() const { return standardized().x; }
double Rect::maxX() const
{
    const Rect s = standardized();
    return s.x + s.width;
}
double Rect::minY() const { return standardized().y; }
double Rect::maxY() const
{
    const Rect s = standardized();
    return s.y + s.height;
}

bool Rect::isFinite() const
{
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
}

Rect Rect::united(const Rect& other) const
{
    const Rect a = standardized();
    const Rect b = other.standardized();
    const double left = std::min(a.x, b.x);
    const double top = std::min(a.y, b.y);
    const double right = std::max(a.x + a.width, b.x + b.width);
    const double bottom = std::max(a.y + a.height, b.y + b.height);
    return {left, top, right - left, bottom - top};
}

bool operator==(const Rect& a, const Rect& b)
{
    const Rect s = a.standardized();
    const Rect t = b.standardized();
    return s.x == t.x && s.y == t.y && s.width == t.width && s.height == t.height;
}

void hashCombine(std::size_t& seed, double value) { boost::hash_combine(seed, value == 0 ? 0.0 : value); }

void hashCombine(std::size_t& seed, std::size_t value) { boost::hash_combine(seed, value); }

}  // namespace velmora::screen

std::size_t std::hash<velmora::screen::Rect>::operator()(const velmora::screen::Rect& rect) const noexcept
{
    const auto s = rect.standardized();
    std::size_t seed = 0;
    velmora::screen::hashCombine(seed, s.x);
    velmora::screen::hashCombine(seed, s.y);
    velmora::screen::hashCombine(seed, s.width);
    velmora::screen::hashCombine(seed, s.height);
    return seed;
}
