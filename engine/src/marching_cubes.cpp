#include "jet/marching_cubes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "jet/fdm_utils.h"

namespace jet {

namespace {

// Corner c of a cube at offset kCorner[c] (x, y, z), y up.
constexpr int kCorner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}};
// Edge e runs from corner kEdge[e][0] to kEdge[e][1], always along +x, +y or +z.
constexpr int kEdge[12][2] = {{0, 1}, {1, 2}, {3, 2}, {0, 3}, {4, 5}, {5, 6},
                              {7, 6}, {4, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

using Vec3i = std::array<int, 3>;

struct CaseTable {
    std::array<uint16_t, 256> edgeMask{};
    std::array<std::vector<std::array<int, 3>>, 256> triangles;
};

int edgeBetween(int a, int b) {
    for (int e = 0; e < 12; ++e) {
        if ((kEdge[e][0] == a && kEdge[e][1] == b) || (kEdge[e][0] == b && kEdge[e][1] == a)) return e;
    }
    throw std::logic_error("marching cubes: corners share no edge");
}

Vector3D cornerPoint(int c) { return {double(kCorner[c][0]), double(kCorner[c][1]), double(kCorner[c][2])}; }

Vector3D edgeMidpoint(int e) { return (cornerPoint(kEdge[e][0]) + cornerPoint(kEdge[e][1])) * 0.5; }

// The four corners of a square in (u, v) offsets, cyclic and counter-clockwise seen from
// outside along `normalAxis`/`side`: starts at (low, low), so item 2 is (high, high).
std::array<std::array<int, 2>, 4> squareOrder(int normalAxis, int side) {
    const int u = normalAxis == 0 ? 1 : 0;
    const int v = normalAxis == 2 ? 1 : 2;
    Vector3D eu, ev, n;
    eu[static_cast<size_t>(u)] = 1.0;
    ev[static_cast<size_t>(v)] = 1.0;
    n[static_cast<size_t>(normalAxis)] = side == 0 ? -1.0 : 1.0;
    if (eu.cross(ev).dot(n) > 0.0) {
        return {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
    }
    return {{{0, 0}, {0, 1}, {1, 1}, {1, 0}}};
}

// Bit f set when edge e lies on cube face f (faces: -x, +x, -y, +y, -z, +z).
int edgeFaces(int e) {
    int bits = 0;
    for (int axis = 0; axis < 3; ++axis) {
        for (int side = 0; side < 2; ++side) {
            if (kCorner[kEdge[e][0]][axis] == side && kCorner[kEdge[e][1]][axis] == side) bits |= 1 << (2 * axis + side);
        }
    }
    return bits;
}

// Triangulates a loop of edge vertices (in order) with the least-weight triangulation. A
// diagonal whose two ends lie on one cube face costs far more than anything else: it would
// lie in that face, where the neighbour cube's polygon or a boundary cap may use the same
// segment, making the surface non-manifold there. Otherwise compact triangles win (sum of
// squared side lengths between edge midpoints).
void triangulateLoop(const std::vector<int>& loop, std::vector<std::array<int, 3>>& out) {
    const size_t n = loop.size();
    auto side = [&](size_t a, size_t b) {
        const bool isDiagonal = !(b == a + 1 || (a == 0 && b == n - 1));
        const bool onFace = (edgeFaces(loop[a]) & edgeFaces(loop[b])) != 0;
        return (isDiagonal && onFace ? 1000.0 : 0.0) + edgeMidpoint(loop[a]).distanceSquaredTo(edgeMidpoint(loop[b]));
    };
    auto weight = [&](size_t a, size_t m, size_t b) { return side(a, m) + side(m, b) + side(a, b); };
    // cost[a][b]: best triangulation of the sub-polygon a..b; split[a][b]: its apex.
    std::vector<std::vector<double>> cost(n, std::vector<double>(n, 0.0));
    std::vector<std::vector<size_t>> split(n, std::vector<size_t>(n, 0));
    for (size_t gap = 2; gap < n; ++gap) {
        for (size_t a = 0; a + gap < n; ++a) {
            const size_t b = a + gap;
            cost[a][b] = kMaxD;
            for (size_t m = a + 1; m < b; ++m) {
                const double c = cost[a][m] + cost[m][b] + weight(a, m, b);
                if (c < cost[a][b]) {
                    cost[a][b] = c;
                    split[a][b] = m;
                }
            }
        }
    }
    if (cost[0][n - 1] >= 1000.0) throw std::logic_error("marching cubes: loop needs a diagonal in a face");
    std::vector<std::pair<size_t, size_t>> stack = {{0, n - 1}};
    while (!stack.empty()) {
        const auto [a, b] = stack.back();
        stack.pop_back();
        if (b < a + 2) continue;
        const size_t m = split[a][b];
        out.push_back({loop[a], loop[m], loop[b]});
        stack.push_back({a, m});
        stack.push_back({m, b});
    }
}

// Derives the polygons of all 256 corner patterns. On each cube face the crossing edges are
// joined into segments, oriented so that the inside lies to the right seen from outside the
// cube; the segments chain into closed loops around the cube, and each loop is triangulated
// keeping its order, so the right-hand normals point away from the inside corners.
CaseTable buildCaseTable() {
    struct Face {
        int corners[4];  // cyclic, corners[0] = (low, low), corners[2] = (high, high)
        int edges[4];    // edges[q] joins corners[q] and corners[q + 1]
        Vector3D normal;
    };
    std::vector<Face> faces;
    for (int axis = 0; axis < 3; ++axis) {
        const int u = axis == 0 ? 1 : 0;
        const int v = axis == 2 ? 1 : 2;
        for (int side = 0; side < 2; ++side) {
            Face f{};
            const auto order = squareOrder(axis, side);
            for (int q = 0; q < 4; ++q) {
                for (int c = 0; c < 8; ++c) {
                    if (kCorner[c][axis] == side && kCorner[c][u] == order[q][0] && kCorner[c][v] == order[q][1]) {
                        f.corners[q] = c;
                    }
                }
            }
            for (int q = 0; q < 4; ++q) f.edges[q] = edgeBetween(f.corners[q], f.corners[(q + 1) % 4]);
            f.normal[static_cast<size_t>(axis)] = side == 0 ? -1.0 : 1.0;
            faces.push_back(f);
        }
    }

    CaseTable table;
    for (int index = 0; index < 256; ++index) {
        auto inside = [index](int c) { return (index >> c) & 1; };
        uint16_t mask = 0;
        for (int e = 0; e < 12; ++e) {
            if (inside(kEdge[e][0]) != inside(kEdge[e][1])) mask = static_cast<uint16_t>(mask | (1u << e));
        }
        table.edgeMask[static_cast<size_t>(index)] = mask;

        int next[12];
        std::fill(std::begin(next), std::end(next), -1);
        for (const Face& f : faces) {
            int crossing[4];
            int count = 0;
            for (int q = 0; q < 4; ++q) {
                if (mask & (1u << f.edges[q])) crossing[count++] = q;
            }
            std::vector<std::array<int, 2>> pairs;  // pairs of local edge slots q
            if (count == 2) {
                pairs.push_back({crossing[0], crossing[1]});
            } else if (count == 4) {
                // Ambiguous: cut off the (low, low) and (high, high) corners.
                pairs.push_back({3, 0});
                pairs.push_back({1, 2});
            }
            for (const auto& pq : pairs) {
                int a = f.edges[pq[0]];
                int b = f.edges[pq[1]];
                const Vector3D pa = edgeMidpoint(a), pb = edgeMidpoint(b);
                const Vector3D mid = (pa + pb) * 0.5;
                // Reference corner: the corner cut off by the segment, or any inside corner.
                int reference = -1;
                bool referenceInside = true;
                if ((pq[0] + 1) % 4 == pq[1] || (pq[1] + 1) % 4 == pq[0]) {
                    const int shared = (pq[0] + 1) % 4 == pq[1] ? pq[1] : pq[0];
                    reference = f.corners[shared];
                    referenceInside = inside(reference) != 0;
                } else {
                    for (int q = 0; q < 4; ++q) {
                        if (inside(f.corners[q])) reference = f.corners[q];
                    }
                }
                const double s = (pb - pa).cross(cornerPoint(reference) - mid).dot(f.normal);
                if ((s < 0.0) != referenceInside) std::swap(a, b);
                if (next[a] != -1) throw std::logic_error("marching cubes: edge leaves twice");
                next[a] = b;
            }
        }

        bool used[12] = {};
        for (int start = 0; start < 12; ++start) {
            if (!(mask & (1u << start)) || used[start]) continue;
            std::vector<int> loop;
            for (int e = start; !used[e]; e = next[e]) {
                if (next[e] < 0) throw std::logic_error("marching cubes: open loop");
                used[e] = true;
                loop.push_back(e);
            }
            if (loop.size() < 3) throw std::logic_error("marching cubes: degenerate loop");
            triangulateLoop(loop, table.triangles[static_cast<size_t>(index)]);
        }
    }
    return table;
}

const CaseTable& caseTable() {
    static const CaseTable table = buildCaseTable();
    return table;
}

double crossingFraction(double f0, double f1, double iso, double threshold) {
    const double a = std::abs(f0 - iso);
    const double sum = a + std::abs(f1 - iso);
    const double alpha = sum <= threshold ? 0.5 : a / sum;
    return std::clamp(alpha, 1e-6, 1.0 - 1e-6);
}

// Appends vertices and triangles; a vertex owns one point, one normal and one uv.
class MeshWriter {
public:
    explicit MeshWriter(TriangleMesh3* mesh)
        : _mesh(mesh),
          _pointBase(mesh->numberOfPoints()),
          _normalBase(mesh->numberOfNormals()),
          _uvBase(mesh->numberOfUvs()) {}

    size_t addVertex(const Vector3D& position, const Vector3D& normal) {
        _mesh->addPoint(position);
        _mesh->addNormal(normal);
        _mesh->addUv(Vector2D(0.0, 0.0));
        return _count++;
    }
    void addTriangle(size_t a, size_t b, size_t c) {
        _mesh->addPointTriangle(Point3UI(_pointBase + a, _pointBase + b, _pointBase + c));
        _mesh->addNormalTriangle(Point3UI(_normalBase + a, _normalBase + b, _normalBase + c));
        _mesh->addUvTriangle(Point3UI(_uvBase + a, _uvBase + b, _uvBase + c));
    }

private:
    TriangleMesh3* _mesh;
    size_t _pointBase, _normalBase, _uvBase;
    size_t _count = 0;
};

using VertexMap = std::unordered_map<size_t, size_t>;

class Polygoniser {
public:
    Polygoniser(const ConstArrayAccessor3<double>& grid, const Vector3D& spacing, const Vector3D& origin,
                TriangleMesh3* mesh, double iso)
        : _grid(grid), _spacing(spacing), _origin(origin), _writer(mesh), _iso(iso), _n(grid.size()) {}

    void interior(VertexMap& vertices) {
        const CaseTable& table = caseTable();
        size_t vertexIds[12];
        for (size_t k = 0; k + 1 < _n.z; ++k) {
            for (size_t j = 0; j + 1 < _n.y; ++j) {
                for (size_t i = 0; i + 1 < _n.x; ++i) {
                    int index = 0;
                    for (int c = 0; c < 8; ++c) {
                        if (_grid(i + kCorner[c][0], j + kCorner[c][1], k + kCorner[c][2]) <= _iso) index |= 1 << c;
                    }
                    if (index == 0 || index == 255) continue;
                    const uint16_t mask = table.edgeMask[static_cast<size_t>(index)];
                    for (int e = 0; e < 12; ++e) {
                        if (!(mask & (1u << e))) continue;
                        const int* c0 = kCorner[kEdge[e][0]];
                        const int* c1 = kCorner[kEdge[e][1]];
                        vertexIds[e] = edgeVertex(vertices, Point3UI(i + c0[0], j + c0[1], k + c0[2]),
                                                  Point3UI(i + c1[0], j + c1[1], k + c1[2]));
                    }
                    for (const auto& t : table.triangles[static_cast<size_t>(index)]) {
                        _writer.addTriangle(vertexIds[t[0]], vertexIds[t[1]], vertexIds[t[2]]);
                    }
                }
            }
        }
    }

    // Marching squares over the boundary face (axis, side) of the data.
    void cap(int axis, int side, VertexMap& vertices) {
        const size_t a = static_cast<size_t>(axis);
        const size_t u = axis == 0 ? 1 : 0;
        const size_t v = axis == 2 ? 1 : 2;
        if (_n[u] < 2 || _n[v] < 2) return;
        const size_t fixed = side == 0 ? 0 : _n[a] - 1;
        Vector3D normal;
        normal[a] = side == 0 ? -1.0 : 1.0;
        const auto order = squareOrder(axis, side);

        for (size_t q = 0; q + 1 < _n[v]; ++q) {
            for (size_t p = 0; p + 1 < _n[u]; ++p) {
                Point3UI corner[4];
                bool in[4];
                int count = 0;
                for (int c = 0; c < 4; ++c) {
                    corner[c][a] = fixed;
                    corner[c][u] = p + static_cast<size_t>(order[c][0]);
                    corner[c][v] = q + static_cast<size_t>(order[c][1]);
                    in[c] = _grid(corner[c]) <= _iso;
                    count += in[c] ? 1 : 0;
                }
                if (count == 0) continue;

                size_t polygon[8];
                size_t size = 0;
                for (int c = 0; c < 4; ++c) {
                    const int d = (c + 1) % 4;
                    if (in[c]) polygon[size++] = cornerVertex(vertices, corner[c], normal);
                    if (in[c] != in[d]) polygon[size++] = capEdgeVertex(vertices, corner[c], corner[d], normal);
                }
                if (count == 2 && in[0] && in[2]) {
                    // (low, low) and (high, high) inside: two separate corner triangles.
                    // polygon = c0, e01, e12, c2, e23, e30
                    _writer.addTriangle(polygon[0], polygon[1], polygon[5]);
                    _writer.addTriangle(polygon[2], polygon[3], polygon[4]);
                    continue;
                }
                for (size_t t = 1; t + 1 < size; ++t) {
                    _writer.addTriangle(polygon[0], polygon[t], polygon[t + 1]);
                }
            }
        }
    }

private:
    // Doubled-index lattice id: corners have all-even coordinates, edge midpoints one odd.
    size_t key(const Point3UI& a, const Point3UI& b) const {
        return (a.x + b.x) + (2 * _n.x) * ((a.y + b.y) + (2 * _n.y) * (a.z + b.z));
    }

    Vector3D position(const Point3UI& p) const {
        return {_origin.x + _spacing.x * double(p.x), _origin.y + _spacing.y * double(p.y),
                _origin.z + _spacing.z * double(p.z)};
    }

    // a and b adjacent with a below b along their axis.
    size_t edgeVertex(VertexMap& vertices, const Point3UI& a, const Point3UI& b) {
        const auto [it, isNew] = vertices.try_emplace(key(a, b), 0);
        if (isNew) {
            const double alpha = crossingFraction(_grid(a), _grid(b), _iso, kEpsilonD);
            const Vector3D p = position(a) * (1.0 - alpha) + position(b) * alpha;
            const Vector3D g = gradient3(_grid, _spacing, a.x, a.y, a.z) * (1.0 - alpha) +
                               gradient3(_grid, _spacing, b.x, b.y, b.z) * alpha;
            const double length = g.length();
            it->second = _writer.addVertex(p, length > 0.0 ? g / length : g);
        }
        return it->second;
    }

    size_t cornerVertex(VertexMap& vertices, const Point3UI& c, const Vector3D& normal) {
        const auto [it, isNew] = vertices.try_emplace(key(c, c), 0);
        if (isNew) it->second = _writer.addVertex(position(c), normal);
        return it->second;
    }

    size_t capEdgeVertex(VertexMap& vertices, Point3UI a, Point3UI b, const Vector3D& normal) {
        if (b.x < a.x || b.y < a.y || b.z < a.z) std::swap(a, b);
        const auto [it, isNew] = vertices.try_emplace(key(a, b), 0);
        if (isNew) {
            const double alpha = crossingFraction(_grid(a), _grid(b), _iso, 1e-12);
            it->second = _writer.addVertex(position(a) * (1.0 - alpha) + position(b) * alpha, normal);
        }
        return it->second;
    }

    const ConstArrayAccessor3<double>& _grid;
    Vector3D _spacing;
    Vector3D _origin;
    MeshWriter _writer;
    double _iso;
    Size3 _n;
};

}  // namespace

void marchingCubes(const ConstArrayAccessor3<double>& grid, const Vector3D& gridSpacing, const Vector3D& origin,
                   TriangleMesh3* mesh, double isoValue, int boundaryClose, int boundaryConnectivity) {
    if (mesh == nullptr) {
        throw std::invalid_argument("marchingCubes: no mesh");
    }
    const Size3& n = grid.size();
    if (n.x == 0 || n.y == 0 || n.z == 0) {
        return;
    }
    Polygoniser polygoniser(grid, gridSpacing, origin, mesh, isoValue);
    VertexMap shared;
    polygoniser.interior(shared);

    // Faces in bit order: left, right, down, up, back, front.
    for (int bit = 0; bit < 6; ++bit) {
        const int direction = 1 << bit;
        if (!(boundaryClose & direction)) continue;
        const int axis = bit / 2;
        const int side = bit % 2;
        if (boundaryConnectivity & direction) {
            polygoniser.cap(axis, side, shared);
        } else {
            VertexMap own;
            polygoniser.cap(axis, side, own);
        }
    }
}

}  // namespace jet
