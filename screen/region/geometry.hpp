// Points, sizes and rectangles in points (doubles), as screen text and regions are measured: the
// origin is the top-left corner and y grows downwards.
#pragma once

#include <cstddef>
#include <functional>

namespace velmora::screen {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // A negative width or height turned positive by moving the origin.
    Rect standardized() const;
    double minX() const;
    double maxX() const;
    double minY() const;
    double maxY() const;
    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    bool isFinite() const;

    // The smallest rectangle holding both, of their standardized forms.
    Rect united(const Rect& other) const;

    // Rectangles compare as rectangles: equal when their standardized forms are.
    friend bool operator==(const Rect& a, const Rect& b);
};

// Combines `value` into `seed` (boost::hash_combine's mixing); minus zero hashes like zero.
void hashCombine(std::size_t& seed, double value);
void hashCombine(std::size_t& seed, std::size_t value);

}  // namespace velmora::screen

template <>
struct std::hash<velmora::screen::Rect> {
    std::size_t operator()(const velmora::screen::Rect& rect) const noexcept;
};
