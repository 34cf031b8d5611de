// MAXON API basics of the host stand-in: scalars, vectors, matrices, strings, arrays, results, ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <memory>

namespace maxon
{

using Bool = bool;
using Char = char;
using UChar = unsigned char;
using Int16 = std::int16_t;
using UInt16 = std::uint16_t;
using Int32 = std::int32_t;
using UInt32 = std::uint32_t;
using Int64 = std::int64_t;
using UInt64 = std::uint64_t;
using Int = Int64;
using UInt = UInt64;
using Float32 = float;
using Float64 = double;
using Float = Float64;

// ---------------------------------------------------------------------------------------------
// Vectors and matrices

template <typename T>
struct Vec3
{
	T x = T(0), y = T(0), z = T(0);

	constexpr Vec3() = default;
	constexpr Vec3(T ix, T iy, T iz) : x(ix), y(iy), z(iz) {}
	constexpr explicit Vec3(T v) : x(v), y(v), z(v) {}

	constexpr Vec3 operator+(const Vec3& o) const { return Vec3(x + o.x, y + o.y, z + o.z); }
	constexpr Vec3 operator-(const Vec3& o) const { return Vec3(x - o.x, y - o.y, z - o.z); }
	constexpr Vec3 operator-() const { return Vec3(-x, -y, -z); }
	constexpr Vec3 operator*(T s) const { return Vec3(x * s, y * s, z * s); }
	constexpr Vec3 operator/(T s) const { return Vec3(x / s, y / s, z / s); }
	// component-wise product
	constexpr Vec3 operator*(const Vec3& o) const { return Vec3(x * o.x, y * o.y, z * o.z); }
	Vec3& operator+=(const Vec3& o) { x += o.x; y += o.y; z += o.z; return *this; }
	Vec3& operator-=(const Vec3& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
	Vec3& operator*=(T s) { x *= s; y *= s; z *= s; return *this; }
	Vec3& operator/=(T s) { x /= s; y /= s; z /= s; return *this; }
	constexpr Bool operator==(const Vec3& o) const { return x == o.x && y == o.y && z == o.z; }
	constexpr Bool operator!=(const Vec3& o) const { return !(*this == o); }

	T GetSquaredLength() const { return x * x + y * y + z * z; }
	T GetLength() const { return std::sqrt(GetSquaredLength()); }
	// In place; a zero vector stays zero.
	void Normalize()
	{
		const T len = GetLength();
		if (len > T(0))
		{
			const T inv = T(1) / len;
			x *= inv; y *= inv; z *= inv;
		}
	}
	Vec3 GetNormalized() const { Vec3 v = *this; v.Normalize(); return v; }
	T& operator[](Int i) { return i == 0 ? x : (i == 1 ? y : z); }
	const T& operator[](Int i) const { return i == 0 ? x : (i == 1 ? y : z); }
};

template <typename T>
constexpr Vec3<T> operator*(T s, const Vec3<T>& v) { return v * s; }
template <typename T>
constexpr T Dot(const Vec3<T>& a, const Vec3<T>& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
template <typename T>
constexpr Vec3<T> Cross(const Vec3<T>& a, const Vec3<T>& b)
{
	return Vec3<T>(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

using Vector32 = Vec3<Float32>;
using Vector64 = Vec3<Float64>;
using Vector = Vector64;

// An affine matrix: a local point (x, y, z) lies at off + x*v1 + y*v2 + z*v3.
template <typename V>
struct Mat3
{
	V off = V(0, 0, 0);
	V v1 = V(1, 0, 0);
	V v2 = V(0, 1, 0);
	V v3 = V(0, 0, 1);

	constexpr Mat3() = default;
	constexpr Mat3(const V& o, const V& a, const V& b, const V& c) : off(o), v1(a), v2(b), v3(c) {}

	// Transforms a point (offset included).
	constexpr V operator*(const V& p) const { return off + v1 * p.x + v2 * p.y + v3 * p.z; }
	// Composition: (a * b) * p == a * (b * p).
	constexpr Mat3 operator*(const Mat3& b) const
	{
		return Mat3(*this * b.off, TransformVector(b.v1), TransformVector(b.v2), TransformVector(b.v3));
	}
	// Transforms a direction (no offset).
	constexpr V TransformVector(const V& d) const { return v1 * d.x + v2 * d.y + v3 * d.z; }
	constexpr Bool operator==(const Mat3& o) const { return off == o.off && v1 == o.v1 && v2 == o.v2 && v3 == o.v3; }
	constexpr Bool operator!=(const Mat3& o) const { return !(*this == o); }

	auto GetDeterminant() const { return Dot(v1, Cross(v2, v3)); }

	// Full affine inverse; the identity when the determinant is exactly 0.
	Mat3 operator~() const
	{
		const auto det = GetDeterminant();
		if (det == 0)
			return Mat3();
		using T = decltype(det);
		const T inv = T(1) / det;
		// rows of the inverse of the 3x3 part with v1, v2, v3 as columns
		const V r0 = Cross(v2, v3) * inv;
		const V r1 = Cross(v3, v1) * inv;
		const V r2 = Cross(v1, v2) * inv;
		Mat3 m;
		m.v1 = V(r0.x, r1.x, r2.x);
		m.v2 = V(r0.y, r1.y, r2.y);
		m.v3 = V(r0.z, r1.z, r2.z);
		m.off = -(m.v1 * off.x + m.v2 * off.y + m.v3 * off.z);
		return m;
	}
};

using Matrix64 = Mat3<Vector64>;
using Matrix32 = Mat3<Vector32>;
using Matrix = Matrix64;

// ---------------------------------------------------------------------------------------------
// String: plain UTF-8 text.

class String
{
public:
	String() = default;
	String(const Char* s) : _s(s ? s : "") {}
	String(const std::string& s) : _s(s) {}
	String(std::string&& s) : _s(std::move(s)) {}

	Int GetLength() const { return static_cast<Int>(_s.size()); }
	Bool IsEmpty() const { return _s.empty(); }
	Bool IsPopulated() const { return !_s.empty(); }
	// Inserts at a byte position; a position past the end appends.
	String& Insert(Int pos, const String& str);
	// 0 when equal, negative or positive otherwise.
	Int32 Compare(const String& other) const;
	void Flush() { _s.clear(); }

	String operator+(const String& o) const { return String(_s + o._s); }
	String& operator+=(const String& o) { _s += o._s; return *this; }
	Bool operator==(const String& o) const { return _s == o._s; }
	Bool operator!=(const String& o) const { return _s != o._s; }
	Bool operator<(const String& o) const { return _s < o._s; }

	const std::string& GetStd() const { return _s; }
	const Char* GetCString() const { return _s.c_str(); }

	static String IntToString(Int32 v);
	static String IntToString(Int64 v);
	// before: minimum number of digits before the point, padded with fill (-1: no padding).
	// after >= 0: exactly that many decimals; after < 0: at most -after decimals, trailing zeros
	// (and a trailing point) dropped. exponent: scientific notation with |after| decimals.
	static String FloatToString(Float v, Int32 before = -1, Int32 after = -3, Bool exponent = false, UInt16 fill = ' ');

private:
	std::string _s;
};

inline String operator+(const Char* a, const String& b) { return String(a) + b; }

// ---------------------------------------------------------------------------------------------
// Source locations and ids

struct SourceLocation
{
	const Char* file = "";
	Int line = 0;
};

#define MAXON_SOURCE_LOCATION (::maxon::SourceLocation{__FILE__, __LINE__})

class Id
{
public:
	Id() = default;
	Id(const Char* text) : _text(text) {}
	Id(const String& text) : _text(text) {}
	const String& ToString() const { return _text; }
	Bool IsEmpty() const { return _text.IsEmpty(); }
	Bool operator==(const Id& o) const { return _text == o._text; }
	Bool operator!=(const Id& o) const { return !(_text == o._text); }
	Bool operator<(const Id& o) const { return _text < o._text; }

private:
	String _text;
};

// ---------------------------------------------------------------------------------------------
// Errors and results

enum class ERRORKIND : Int32
{
	NONE = 0,
	OUTOFMEMORY = 1,
	GENERIC = 2,
	ILLEGALARGUMENT = 3,
	NULLPTR = 4,
	UNSUPPORTED = 5,
	IO = 6,
};

class Error
{
public:
	Error() = default;
	Error(ERRORKIND kind, const SourceLocation& loc, const String& message = String())
		: _kind(kind), _file(loc.file ? loc.file : ""), _line(loc.line), _message(message) {}

	Bool IsNull() const { return _kind == ERRORKIND::NONE; }
	Bool IsPopulated() const { return _kind != ERRORKIND::NONE; }
	ERRORKIND GetKind() const { return _kind; }
	Bool IsOutOfMemory() const { return _kind == ERRORKIND::OUTOFMEMORY; }
	const String& GetMessage() const { return _message; }
	const std::string& GetFile() const { return _file; }
	Int GetLine() const { return _line; }
	String ToString() const;

private:
	ERRORKIND _kind = ERRORKIND::NONE;
	std::string _file;
	Int _line = 0;
	String _message;
};

inline Error OutOfMemoryError(const SourceLocation& loc, const String& msg = String()) { return Error(ERRORKIND::OUTOFMEMORY, loc, msg); }
inline Error GenericError(const SourceLocation& loc, const String& msg = String()) { return Error(ERRORKIND::GENERIC, loc, msg); }
inline Error IllegalArgumentError(const SourceLocation& loc, const String& msg = String()) { return Error(ERRORKIND::ILLEGALARGUMENT, loc, msg); }
inline Error NullptrError(const SourceLocation& loc, const String& msg = String()) { return Error(ERRORKIND::NULLPTR, loc, msg); }
inline Error UnsupportedOperationError(const SourceLocation& loc, const String& msg = String()) { return Error(ERRORKIND::UNSUPPORTED, loc, msg); }
inline Error IoError(const SourceLocation& loc, const String& msg = String()) { return Error(ERRORKIND::IO, loc, msg); }

// Tags to compare a result against: `if (res == maxon::FAILED)`.
struct ResultOkTag {};
struct ResultFailedTag {};
inline constexpr ResultOkTag OK{};
inline constexpr ResultFailedTag FAILED{};

namespace detail
{
template <typename R>
struct ResultCompare
{
	friend Bool operator==(const R& r, ResultOkTag) { return r.IsOk(); }
	friend Bool operator!=(const R& r, ResultOkTag) { return !r.IsOk(); }
	friend Bool operator==(const R& r, ResultFailedTag) { return !r.IsOk(); }
	friend Bool operator!=(const R& r, ResultFailedTag) { return r.IsOk(); }
};
} // namespace detail

// A value or an error.
template <typename T>
class Result : public detail::ResultCompare<Result<T>>
{
public:
	Result(const T& v) : _has(true), _value(v) {}
	Result(T&& v) : _has(true), _value(std::move(v)) {}
	Result(const Error& e) : _error(e) {}

	Bool IsOk() const { return _has; }
	Bool HasError() const { return !_has; }
	const Error& GetError() const { return _error; }
	T& GetValue() & { return _value; }
	const T& GetValue() const& { return _value; }
	T&& GetValue() && { return std::move(_value); }
	T& operator*() { return _value; }
	T* operator->() { return &_value; }

private:
	Bool _has = false;
	T _value{};
	Error _error;
};

template <typename T>
class Result<T&> : public detail::ResultCompare<Result<T&>>
{
public:
	Result(T& v) : _ptr(&v) {}
	Result(const Error& e) : _error(e) {}

	Bool IsOk() const { return _ptr != nullptr; }
	Bool HasError() const { return _ptr == nullptr; }
	const Error& GetError() const { return _error; }
	T& GetValue() const { return *_ptr; }
	T& operator*() const { return *_ptr; }
	T* operator->() const { return _ptr; }

private:
	T* _ptr = nullptr;
	Error _error;
};

template <>
class Result<void> : public detail::ResultCompare<Result<void>>
{
public:
	Result() = default;
	Result(ResultOkTag) {}
	Result(const Error& e) : _error(e) {}

	Bool IsOk() const { return _error.IsNull(); }
	Bool HasError() const { return _error.IsPopulated(); }
	const Error& GetError() const { return _error; }

private:
	Error _error;
};

// ---------------------------------------------------------------------------------------------
// Host allocation. Every allocation through the host can be made to fail by the host's fault plan.

enum class ALLOCKIND : Int32
{
	NEWOBJ = 1,          // NewObj: node data, the command instance, any plugin class
	ARRAY = 2,           // BaseArray growth
};

namespace detail
{
// Asks the host's fault plan; false means "answer as if memory were exhausted".
Bool HostAllowNewObj();
// Asks the fault plan whether the array at this address may grow now.
Bool HostAllowArrayGrowth(const void* array);
} // namespace detail

// Creates a T with the host's allocator; null when memory is exhausted, also when T's own
// constructor runs out of it.
template <typename T, typename... ARGS>
T* HostNewObj(ARGS&&... args)
{
	if (!detail::HostAllowNewObj())
		return nullptr;
	try
	{
		return new (std::nothrow) T(std::forward<ARGS>(args)...);
	}
	catch (const std::bad_alloc&)
	{
		return nullptr;
	}
}

// Deletes an object made with NewObj and nulls the pointer.
template <typename T>
void HostDeleteObj(T*& p)
{
	delete p;
	p = nullptr;
}

#define NewObj(T, ...) ::maxon::HostNewObj<T>(__VA_ARGS__)
#define NewObjClear(T, ...) ::maxon::HostNewObj<T>(__VA_ARGS__)
#define DeleteObj(p) ::maxon::HostDeleteObj(p)

// ---------------------------------------------------------------------------------------------
// BaseArray: a growing array. Every growing call asks the fault plan first (even when the
// capacity would suffice); a failed call leaves the array unchanged. Elements are moved when the
// storage grows, never copied.

template <typename T>
class BaseArray
{
public:
	BaseArray() = default;
	BaseArray(const BaseArray&) = delete;
	BaseArray& operator=(const BaseArray&) = delete;
	BaseArray(BaseArray&& o) noexcept : _data(o._data), _count(o._count), _capacity(o._capacity)
	{
		o._data = nullptr; o._count = 0; o._capacity = 0;
	}
	BaseArray& operator=(BaseArray&& o) noexcept
	{
		if (this != &o)
		{
			Reset();
			_data = o._data; _count = o._count; _capacity = o._capacity;
			o._data = nullptr; o._count = 0; o._capacity = 0;
		}
		return *this;
	}
	~BaseArray() { Reset(); }

	Int GetCount() const { return _count; }
	Bool IsEmpty() const { return _count == 0; }
	Int GetCapacityCount() const { return _capacity; }
	T* GetFirst() { return _count ? _data : nullptr; }
	const T* GetFirst() const { return _count ? _data : nullptr; }
	T* GetLast() { return _count ? _data + _count - 1 : nullptr; }
	T& operator[](Int i) { return _data[i]; }
	const T& operator[](Int i) const { return _data[i]; }
	T* begin() { return _data; }
	T* end() { return _data + _count; }
	const T* begin() const { return _data; }
	const T* end() const { return _data + _count; }

	// A new default (value-initialised) element at the end.
	Result<T&> Append()
	{
		if (!Grow(_count + 1))
			return OutOfMemoryError(MAXON_SOURCE_LOCATION);
		T* p = ::new (static_cast<void*>(_data + _count)) T();
		++_count;
		return *p;
	}
	Result<T&> Append(const T& v)
	{
		if (!Grow(_count + 1))
			return OutOfMemoryError(MAXON_SOURCE_LOCATION);
		T* p = ::new (static_cast<void*>(_data + _count)) T(v);
		++_count;
		return *p;
	}
	Result<T&> Append(T&& v)
	{
		if (!Grow(_count + 1))
			return OutOfMemoryError(MAXON_SOURCE_LOCATION);
		T* p = ::new (static_cast<void*>(_data + _count)) T(std::move(v));
		++_count;
		return *p;
	}
	// Inserts before position (0..count).
	Result<T&> Insert(Int position, T&& v)
	{
		if (position < 0 || position > _count)
			return IllegalArgumentError(MAXON_SOURCE_LOCATION);
		if (!Grow(_count + 1))
			return OutOfMemoryError(MAXON_SOURCE_LOCATION);
		::new (static_cast<void*>(_data + _count)) T();
		++_count;
		for (Int i = _count - 1; i > position; --i)
			_data[i] = std::move(_data[i - 1]);
		_data[position] = std::move(v);
		return _data[position];
	}
	Result<T&> Insert(Int position, const T& v) { T copy(v); return Insert(position, std::move(copy)); }
	// Removes count elements from index on; the rest moves up.
	Result<void> Erase(Int index, Int count = 1)
	{
		if (index < 0 || count < 0 || index + count > _count)
			return IllegalArgumentError(MAXON_SOURCE_LOCATION);
		for (Int i = index; i + count < _count; ++i)
			_data[i] = std::move(_data[i + count]);
		for (Int i = _count - count; i < _count; ++i)
			_data[i].~T();
		_count -= count;
		return OK;
	}
	// Removes the last element, moving it into dst when given.
	Bool Pop(T* dst = nullptr)
	{
		if (_count == 0)
			return false;
		if (dst)
			*dst = std::move(_data[_count - 1]);
		_data[_count - 1].~T();
		--_count;
		return true;
	}
	// New entries are value-initialised; a negative count is an error.
	Result<void> Resize(Int n)
	{
		if (n < 0)
			return IllegalArgumentError(MAXON_SOURCE_LOCATION, "negative count");
		if (!Grow(n))
			return OutOfMemoryError(MAXON_SOURCE_LOCATION);
		while (_count > n)
			_data[--_count].~T();
		while (_count < n)
			::new (static_cast<void*>(_data + _count++)) T();
		return OK;
	}
	Result<void> EnsureCapacity(Int n)
	{
		if (n < 0)
			return IllegalArgumentError(MAXON_SOURCE_LOCATION, "negative count");
		if (!Grow(n))
			return OutOfMemoryError(MAXON_SOURCE_LOCATION);
		return OK;
	}
	// Emptied, then filled with copies in the same order.
	Result<void> CopyFrom(const BaseArray& src)
	{
		if (&src == this)
			return OK;
		if (!Grow(src._count))
			return OutOfMemoryError(MAXON_SOURCE_LOCATION);
		Flush();
		for (Int i = 0; i < src._count; ++i)
			::new (static_cast<void*>(_data + _count++)) T(src._data[i]);
		return OK;
	}
	// Count 0, storage kept.
	void Flush()
	{
		while (_count > 0)
			_data[--_count].~T();
	}
	// Destroys the elements last to first, then frees the storage.
	void Reset()
	{
		Flush();
		::operator delete(static_cast<void*>(_data), std::nothrow);
		_data = nullptr;
		_capacity = 0;
	}

private:
	// Asks the fault plan, then makes room for n elements.
	Bool Grow(Int n)
	{
		if (!detail::HostAllowArrayGrowth(this))
			return false;
		if (n <= _capacity)
			return true;
		Int cap = _capacity < 8 ? 8 : _capacity * 2;
		if (cap < n)
			cap = n;
		if (static_cast<UInt>(cap) > static_cast<UInt>(PTRDIFF_MAX) / sizeof(T))
			return false;
		T* nd = static_cast<T*>(::operator new(static_cast<std::size_t>(cap) * sizeof(T), std::nothrow));
		if (!nd)
			return false;
		for (Int i = 0; i < _count; ++i)
		{
			::new (static_cast<void*>(nd + i)) T(std::move(_data[i]));
			_data[i].~T();
		}
		::operator delete(static_cast<void*>(_data), std::nothrow);
		_data = nd;
		_capacity = cap;
		return true;
	}

	T* _data = nullptr;
	Int _count = 0;
	Int _capacity = 0;
};

} // namespace maxon

inline maxon::String operator""_s(const char* s, std::size_t n) { return maxon::String(std::string(s, n)); }

// Classic SDK names in the global namespace.
using maxon::Bool;
using maxon::Char;
using maxon::UChar;
using maxon::Int16;
using maxon::UInt16;
using maxon::Int32;
using maxon::UInt32;
using maxon::Int64;
using maxon::UInt64;
using maxon::Int;
using maxon::UInt;
using maxon::Float32;
using maxon::Float64;
using maxon::Float;
using maxon::Vector;
using maxon::Vector32;
using maxon::Vector64;
using maxon::Matrix;
using maxon::Matrix32;
using maxon::Matrix64;
using String = maxon::String;

#define NOTOK (-1)
