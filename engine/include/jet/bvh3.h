#pragma once
// Bounding-volume hierarchy over items with axis-aligned bounds. Nodes split at the spatial
// midpoint of their longest axis, partitioning items by box centre; when every centre falls on
// one side the items are halved instead. Nodes are stored depth first: an inner node's first
// child directly follows it.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "jet/bounding_box.h"
#include "jet/constants.h"

namespace jet {

template <typename T>
class Bvh3 {
public:
    struct Node {
        BoundingBox3D bound;
        // Leaf: items [first, first + count). Inner node: count == 0, children at index + 1 and `second`.
        uint32_t first = 0;
        uint32_t count = 0;
        uint32_t second = 0;
        bool isLeaf() const { return count > 0; }
    };

    struct NearestResult {
        const T* item = nullptr;
        size_t index = kMaxSize;  // position in the item order given to build()
        double distance = kMaxD;
    };

    Bvh3() = default;

    // maxLeafSize >= 1 items per leaf.
    void build(const std::vector<T>& items, const std::vector<BoundingBox3D>& itemsBounds, size_t maxLeafSize = 1) {
        _items = items;
        _itemBounds = itemsBounds;
        _order.resize(_items.size());
        for (size_t i = 0; i < _order.size(); ++i) _order[i] = static_cast<uint32_t>(i);
        _nodes.clear();
        _bound = BoundingBox3D();
        if (_items.empty()) return;
        _nodes.reserve(2 * _items.size());
        buildNode(0, _items.size(), std::max<size_t>(maxLeafSize, 1));
        _bound = _nodes[0].bound;
        _slotBounds.resize(_order.size());
        for (size_t s = 0; s < _order.size(); ++s) _slotBounds[s] = _itemBounds[_order[s]];
    }

    void clear() { *this = Bvh3(); }

    bool empty() const { return _items.empty(); }
    size_t numberOfItems() const { return _items.size(); }
    const T& item(size_t i) const { return _items[i]; }
    const BoundingBox3D& itemBound(size_t i) const { return _itemBounds[i]; }
    const BoundingBox3D& boundingBox() const { return _bound; }
    const std::vector<Node>& nodes() const { return _nodes; }
    // Item index (into build()'s order) at a leaf slot.
    size_t orderedIndex(size_t slot) const { return _order[slot]; }

    // Exact nearest item under `distance` (which must be >= the distance to the item's box).
    // Best first: nearer child first, far subtrees pruned against the best so far. Ties keep the
    // first item met. `hint` (an item index) seeds the search with a likely winner.
    template <typename DistanceFunc>
    NearestResult nearest(const Vector3D& p, const DistanceFunc& distance, size_t hint = kMaxSize) const {
        NearestResult best;
        if (_nodes.empty()) return best;
        constexpr double kInf = std::numeric_limits<double>::infinity();
        double bestD = kInf, best2 = kInf;
        if (hint < _items.size()) {
            const double d = distance(_items[hint]);
            best = {&_items[hint], hint, d};
            bestD = d;
            best2 = d * d;
        }
        struct Entry {
            uint32_t node;
            double dist2;
        };
        Entry stack[kMaxDepth];
        size_t top = 0;
        uint32_t node = 0;
        double nodeDist2 = _nodes[0].bound.distanceSquaredTo(p);
        for (;;) {
            if (nodeDist2 < best2) {
                const Node& n = _nodes[node];
                if (n.isLeaf()) {
                    for (uint32_t s = n.first; s < n.first + n.count; ++s) {
                        const uint32_t idx = _order[s];
                        if (idx == hint) continue;
                        if (n.count > 1 && !(_slotBounds[s].distanceSquaredTo(p) < best2)) continue;
                        const double d = distance(_items[idx]);
                        if (d < bestD) {
                            best = {&_items[idx], idx, d};
                            bestD = d;
                            best2 = d * d;
                        }
                    }
                } else {
                    const uint32_t a = node + 1, b = n.second;
                    const double da = _nodes[a].bound.distanceSquaredTo(p);
                    const double db = _nodes[b].bound.distanceSquaredTo(p);
                    const bool aFirst = da <= db;
                    stack[top++] = aFirst ? Entry{b, db} : Entry{a, da};
                    node = aFirst ? a : b;
                    nodeDist2 = aFirst ? da : db;
                    continue;
                }
            }
            if (top == 0) break;
            --top;
            node = stack[top].node;
            nodeDist2 = stack[top].dist2;
        }
        return best;
    }

    // Calls visitor(itemIndex) for every item whose box overlaps `box`.
    template <typename Visitor>
    void forEachOverlapping(const BoundingBox3D& box, const Visitor& visitor) const {
        if (_nodes.empty()) return;
        uint32_t stack[kMaxDepth];
        size_t top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const uint32_t ni = stack[--top];
            const Node& n = _nodes[ni];
            if (!n.bound.overlaps(box)) continue;
            if (n.isLeaf()) {
                for (uint32_t s = n.first; s < n.first + n.count; ++s)
                    if (_itemBounds[_order[s]].overlaps(box)) visitor(static_cast<size_t>(_order[s]));
            } else {
                stack[top++] = n.second;
                stack[top++] = ni + 1;
            }
        }
    }

private:
    static constexpr size_t kMidpointDepth = 48;
    static constexpr size_t kMaxDepth = 128;

    // Depth stays below kMaxDepth: past kMidpointDepth every split halves, adding at most log2(n) levels.
    // Rebuilding with the same items allocates nothing (sets of surfaces rebuild every sub-step).
    uint32_t buildNode(size_t begin, size_t end, size_t maxLeafSize, size_t depth = 0) {
        const uint32_t index = static_cast<uint32_t>(_nodes.size());
        _nodes.emplace_back();
        BoundingBox3D bound;
        for (size_t s = begin; s < end; ++s) bound.merge(_itemBounds[_order[s]]);
        _nodes[index].bound = bound;
        const size_t n = end - begin;
        if (n <= maxLeafSize) {
            _nodes[index].first = static_cast<uint32_t>(begin);
            _nodes[index].count = static_cast<uint32_t>(n);
            return index;
        }
        const size_t axis = bound.size().dominantAxis();
        const double mid = bound.midPoint()[axis];
        auto centre = [&](uint32_t i) { return _itemBounds[i].midPoint()[axis]; };
        auto it = std::partition(_order.begin() + static_cast<std::ptrdiff_t>(begin),
                                 _order.begin() + static_cast<std::ptrdiff_t>(end),
                                 [&](uint32_t i) { return centre(i) < mid; });
        size_t split = static_cast<size_t>(it - _order.begin());
        // Deep trees only come from pathological inputs; fall back to even halves there too.
        if (split == begin || split == end || depth > kMidpointDepth) {
            split = begin + n / 2;
            std::nth_element(_order.begin() + static_cast<std::ptrdiff_t>(begin),
                             _order.begin() + static_cast<std::ptrdiff_t>(split),
                             _order.begin() + static_cast<std::ptrdiff_t>(end),
                             [&](uint32_t a, uint32_t b) { return centre(a) < centre(b); });
        }
        buildNode(begin, split, maxLeafSize, depth + 1);
        const uint32_t second = buildNode(split, end, maxLeafSize, depth + 1);
        _nodes[index].second = second;
        return index;
    }

    std::vector<T> _items;
    std::vector<BoundingBox3D> _itemBounds;
    std::vector<uint32_t> _order;
    std::vector<BoundingBox3D> _slotBounds;  // item bounds in leaf-slot order
    std::vector<Node> _nodes;
    BoundingBox3D _bound;
};

}  // namespace jet
