/*
 * Array3 owns its elements in one std::vector laid out i fastest, then j, then k, while
 * ArrayAccessor3 and ConstArrayAccessor3 are copyable views holding only a size and a raw pointer
 * taken from that vector. The views never own, grow or shrink storage, so an accessor taken before
 * resize must be fetched again afterwards, because vector::assign may reallocate. All three types
 * share the same flat index formula, so a flat offset from one is valid in the others.
 */
#pragma once
// Dense 3-D array in i-fastest (then j, then k) order, and non-owning accessors to it.

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

#include "jet/vector.h"

namespace jet {

template <typename T>
class ConstArrayAccessor3 {
public:
    ConstArrayAccessor3() = default;
    ConstArrayAccessor3(const Size3& size, const T* data) : _size(size), _data(data) {}

    const Size3& size() const { return _size; }
    size_t width() const { return _size.x; }
    size_t height() const { return _size.y; }
    size_t depth() const { return _size.z; }
    const T* data() const { return _data; }
    // Flat offset of (i, j, k); for size (4, 3, 2), the cell (1, 2, 1) gives 1 + 4 * (2 + 3 * 1) =
    // 21.
    size_t index(size_t i, size_t j, size_t k) const { return i + _size.x * (j + _size.y * k); }
    const T& operator()(size_t i, size_t j, size_t k) const {
        // Bounds are checked only by assert, so only in builds where assert is enabled; operator[]
        // takes a flat offset with no check at all.
        assert(i < _size.x && j < _size.y && k < _size.z);
        return _data[index(i, j, k)];
    }
    const T& operator()(const Point3UI& p) const { return (*this)(p.x, p.y, p.z); }
    const T& operator[](size_t n) const { return _data[n]; }

private:
    Size3 _size;
    const T* _data = nullptr;
};

template <typename T>
class ArrayAccessor3 {
public:
    ArrayAccessor3() = default;
    ArrayAccessor3(const Size3& size, T* data) : _size(size), _data(data) {}

    const Size3& size() const { return _size; }
    size_t width() const { return _size.x; }
    size_t height() const { return _size.y; }
    size_t depth() const { return _size.z; }
    T* data() const { return _data; }
    size_t index(size_t i, size_t j, size_t k) const { return i + _size.x * (j + _size.y * k); }
    // A const accessor still hands out writable references: const applies to the view, not to the
    // elements it points at.
    T& operator()(size_t i, size_t j, size_t k) const {
        assert(i < _size.x && j < _size.y && k < _size.z);
        return _data[index(i, j, k)];
    }
    T& operator()(const Point3UI& p) const { return (*this)(p.x, p.y, p.z); }
    T& operator[](size_t n) const { return _data[n]; }
    // Lets a writable accessor be passed wherever a read-only one is expected, sharing the same
    // size and pointer.
    operator ConstArrayAccessor3<T>() const { return ConstArrayAccessor3<T>(_size, _data); }

private:
    Size3 _size;
    T* _data = nullptr;
};

template <typename T>
class Array3 {
public:
    Array3() = default;
    explicit Array3(const Size3& size, const T& value = T()) { resize(size, value); }
    Array3(size_t w, size_t h, size_t d, const T& value = T()) { resize(Size3(w, h, d), value); }

    void resize(const Size3& size, const T& value = T()) {
        _size = size;
        // Discards all old values; every element becomes value, and a zero extent on any axis
        // leaves no storage.
        _data.assign(size.x * size.y * size.z, value);
    }
    void fill(const T& value) { std::fill(_data.begin(), _data.end(), value); }
    void clear() { _size = Size3(); _data.clear(); }
    // Exchanges sizes and buffers without copying elements; existing accessors keep pointing at
    // the buffer they were made from, which the other array now owns.
    void swap(Array3& o) { std::swap(_size, o._size); _data.swap(o._data); }

    const Size3& size() const { return _size; }
    size_t width() const { return _size.x; }
    size_t height() const { return _size.y; }
    size_t depth() const { return _size.z; }
    size_t count() const { return _data.size(); }
    T* data() { return _data.data(); }
    const T* data() const { return _data.data(); }
    size_t index(size_t i, size_t j, size_t k) const { return i + _size.x * (j + _size.y * k); }

    T& operator()(size_t i, size_t j, size_t k) {
        assert(i < _size.x && j < _size.y && k < _size.z);
        return _data[index(i, j, k)];
    }
    const T& operator()(size_t i, size_t j, size_t k) const {
        assert(i < _size.x && j < _size.y && k < _size.z);
        return _data[index(i, j, k)];
    }
    T& operator()(const Point3UI& p) { return (*this)(p.x, p.y, p.z); }
    const T& operator()(const Point3UI& p) const { return (*this)(p.x, p.y, p.z); }
    T& operator[](size_t n) { return _data[n]; }
    const T& operator[](size_t n) const { return _data[n]; }

    ArrayAccessor3<T> accessor() { return ArrayAccessor3<T>(_size, _data.data()); }
    ConstArrayAccessor3<T> constAccessor() const { return ConstArrayAccessor3<T>(_size, _data.data()); }

    auto begin() { return _data.begin(); }
    auto end() { return _data.end(); }
    auto begin() const { return _data.begin(); }
    auto end() const { return _data.end(); }

private:
    Size3 _size;
    std::vector<T> _data;
};

}  // namespace jet
