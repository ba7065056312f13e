#include "trevok/decode/stitching.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include "trevok/decode/decode_errors.h"
#include "trevok/errors.h"

namespace trevok::decode {

namespace {

const cv::Point& list_at(const Chain& chain, int64_t i) {
  const int64_t n = static_cast<int64_t>(chain.size());
  const int64_t j = i < 0 ? i + n : i;
  if (j < 0 || j >= n) throw IndexError("list index out of range");
  return chain[static_cast<size_t>(j)];
}

struct Candidate {
  double cost, gap;
  int64_t a, b;
  bool operator<(const Candidate& o) const {
    return std::tie(cost, gap, a, b) < std::tie(o.cost, o.gap, o.a, o.b);
  }
};

// The ends each end may bridge to when there are too many within reach to try
// them all: its kNearest nearest ends of other chains within reach, nearer first
// and the lower id first at equal distance (so the choice does not depend on how
// the search is done). A k-d tree over the ends finds them in about
// log(ends) + kNearest steps per end.
constexpr int kNearest = 32;

class NearestEnds {
 public:
  NearestEnds(const std::vector<int64_t>& ends, const std::vector<double>& px, const std::vector<double>& py)
      : ids_(ends), px_(px), py_(py), axis_(ends.size(), 0) {
    build(0, ids_.size(), 0);
  }

  // Fills `out` with the nearest ends of `a` (not of a's chain) at most gap2 away (squared).
  void find(int64_t a, double gap2, std::vector<int64_t>& out) {
    heap_.clear();
    ax_ = px_[a];
    ay_ = py_[a];
    a_ = a;
    gap2_ = gap2;
    search(0, ids_.size());
    std::sort(heap_.begin(), heap_.end());
    out.clear();
    for (const auto& [d2, b] : heap_) out.push_back(b);
  }

 private:
  static constexpr size_t kLeaf = 8;

  // Ends [lo, hi) split at their median along the wider side, recursively; the
  // split axis of a range is kept at its middle slot.
  void build(size_t lo, size_t hi, int depth) {
    if (hi - lo <= kLeaf) return;
    double min_x = px_[ids_[lo]], max_x = min_x, min_y = py_[ids_[lo]], max_y = min_y;
    for (size_t i = lo; i < hi; ++i) {
      min_x = std::min(min_x, px_[ids_[i]]);
      max_x = std::max(max_x, px_[ids_[i]]);
      min_y = std::min(min_y, py_[ids_[i]]);
      max_y = std::max(max_y, py_[ids_[i]]);
    }
    const uint8_t axis = max_y - min_y > max_x - min_x ? 1 : 0;
    const std::vector<double>& c = axis ? py_ : px_;
    const size_t mid = lo + (hi - lo) / 2;
    std::nth_element(ids_.begin() + static_cast<std::ptrdiff_t>(lo), ids_.begin() + static_cast<std::ptrdiff_t>(mid),
                     ids_.begin() + static_cast<std::ptrdiff_t>(hi),
                     [&](int64_t u, int64_t v) { return c[u] < c[v]; });
    axis_[mid] = axis;
    build(lo, mid, depth + 1);
    build(mid + 1, hi, depth + 1);
  }

  double bound() const { return heap_.size() < kNearest ? gap2_ : heap_.front().first; }

  void offer(int64_t b) {
    if (b / 2 == a_ / 2) return;
    const double dx = px_[b] - ax_, dy = py_[b] - ay_;
    const std::pair<double, int64_t> item{dx * dx + dy * dy, b};
    if (item.first > gap2_) return;
    if (heap_.size() < kNearest) {
      heap_.push_back(item);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (item < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = item;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }

  void search(size_t lo, size_t hi) {
    if (hi - lo <= kLeaf) {
      for (size_t i = lo; i < hi; ++i) offer(ids_[i]);
      return;
    }
    const size_t mid = lo + (hi - lo) / 2;
    const int64_t m = ids_[mid];
    const double diff = axis_[mid] ? ay_ - py_[m] : ax_ - px_[m];
    offer(m);
    // The near side first; the far one only when it can still hold a nearer end.
    if (diff <= 0) {
      search(lo, mid);
      if (diff * diff <= bound()) search(mid + 1, hi);
    } else {
      search(mid + 1, hi);
      if (diff * diff <= bound()) search(lo, mid);
    }
  }

  std::vector<int64_t> ids_;
  const std::vector<double>& px_;
  const std::vector<double>& py_;
  std::vector<uint8_t> axis_;
  std::vector<std::pair<double, int64_t>> heap_;
  double ax_ = 0, ay_ = 0, gap2_ = 0;
  int64_t a_ = 0;
};

std::string repr_float(double v) {
  if (std::isnan(v)) return "nan";
  return v > 0 ? "inf" : "-inf";
}

}  // namespace

std::pair<double, double> endpoint_tangent(const Chain& chain, bool at_tail, int64_t k) {
  const int64_t n = static_cast<int64_t>(chain.size());
  if (n < 2) return {0.0, 0.0};
  k = std::clamp<int64_t>(k, -(n + 1), n);  // the same positions, without overflow
  const cv::Point& end = at_tail ? chain[n - 1] : chain[0];
  const cv::Point& ref = at_tail ? list_at(chain, std::max<int64_t>(0, n - 1 - k))
                                 : list_at(chain, std::min<int64_t>(n - 1, k));
  const double dx = static_cast<double>(end.x) - ref.x;
  const double dy = static_cast<double>(end.y) - ref.y;
  const double norm = std::pow(dx * dx + dy * dy, 0.5);
  if (norm != 0.0) return {dx / norm, dy / norm};
  return {0.0, 0.0};
}

std::vector<Chain> stitch_chains(const std::vector<Chain>& chains, double gap_bridge,
                                 double max_turn_deg, int64_t tangent_k) {
  const int64_t n = static_cast<int64_t>(chains.size());
  if (gap_bridge <= 0.0 || n < 2) return chains;
  if (std::isnan(gap_bridge)) throw ValueError("gap_bridge must be a number, got nan");
  if (!std::isfinite(max_turn_deg))
    throw ValueError("max_turn_deg must be a finite number, got " + repr_float(max_turn_deg));
  const int64_t ne = 2 * n;
  std::vector<double> px(ne), py(ne), tx(ne), ty(ne);
  std::vector<int64_t> joinable;
  for (int64_t i = 0; i < n; ++i) {
    const Chain& c = chains[i];
    if (c.empty()) throw IndexError("list index out of range");
    px[2 * i] = c.front().x;
    py[2 * i] = c.front().y;
    px[2 * i + 1] = c.back().x;
    py[2 * i + 1] = c.back().y;
    std::tie(tx[2 * i], ty[2 * i]) = endpoint_tangent(c, false, tangent_k);
    std::tie(tx[2 * i + 1], ty[2 * i + 1]) = endpoint_tangent(c, true, tangent_k);
    if (c.size() >= 2) {
      joinable.push_back(2 * i);
      joinable.push_back(2 * i + 1);
    }
  }
  const double cos_gate = std::cos(max_turn_deg * (M_PI / 180.0));
  const double gap2 = gap_bridge * gap_bridge;

  // Any grid whose cells are at least gap_bridge wide finds every pair within
  // gap_bridge in the 3 x 3 cells around an end; candidates are sorted afterwards,
  // so the cell size does not change the result. Pixels are whole numbers, so cells
  // narrower than one pixel gain nothing; cells are widened until the grid over the
  // ends' extent has about as many cells as ends (an infinite gap gives one cell).
  // The grid is stored as one run of end ids per cell, cells in row-major order.
  double min_x = 0, min_y = 0, span_x = 0, span_y = 0;
  if (!joinable.empty()) {
    double max_x = px[joinable[0]], max_y = py[joinable[0]];
    min_x = max_x;
    min_y = max_y;
    for (int64_t e : joinable) {
      min_x = std::min(min_x, px[e]);
      max_x = std::max(max_x, px[e]);
      min_y = std::min(min_y, py[e]);
      max_y = std::max(max_y, py[e]);
    }
    span_x = max_x - min_x;
    span_y = max_y - min_y;
  }
  const double budget = 4.0 * static_cast<double>(joinable.size()) + 4096.0;
  double cell = std::max(gap_bridge, 1.0);
  double gw = std::floor(span_x / cell) + 1, gh = std::floor(span_y / cell) + 1;
  while (gw * gh > budget) {
    cell *= 2;
    gw = std::floor(span_x / cell) + 1;
    gh = std::floor(span_y / cell) + 1;
  }
  const int64_t grid_w = static_cast<int64_t>(gw), grid_h = static_cast<int64_t>(gh);
  std::vector<int64_t> cell_x(ne, 0), cell_y(ne, 0);
  std::vector<int64_t> start(static_cast<size_t>(grid_w * grid_h) + 1, 0);
  for (int64_t e : joinable) {
    cell_x[e] = std::min(grid_w - 1, static_cast<int64_t>(std::floor((px[e] - min_x) / cell)));
    cell_y[e] = std::min(grid_h - 1, static_cast<int64_t>(std::floor((py[e] - min_y) / cell)));
    ++start[cell_y[e] * grid_w + cell_x[e] + 1];
  }
  for (size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
  std::vector<int64_t> members(joinable.size());
  {
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    for (int64_t e : joinable) members[fill[cell_y[e] * grid_w + cell_x[e]]++] = e;
  }

  // Pixel coordinates make every squared gap a whole number: their roots (as
  // pow(d2, 0.5) gives them) come from a table when the gap is small enough.
  std::vector<double> root;
  if (gap2 <= 1 << 20) {
    root.resize(static_cast<size_t>(gap2) + 1);
    for (size_t k = 0; k < root.size(); ++k) root[k] = std::pow(static_cast<double>(k), 0.5);
  }

  // Ends copied in cell order, so that a run of cells is one run of coordinates.
  std::vector<double> mx(members.size()), my(members.size());
  for (size_t m = 0; m < members.size(); ++m) {
    mx[m] = px[members[m]];
    my[m] = py[members[m]];
  }
  // Trying every pair within reach is exact, and cheap while ends within reach of
  // one another are few. When the grid says that the ends to look at would be many
  // more than a few dozen per end (a large gap over a dense skeleton), each end
  // tries only its kNearest nearest ends instead, so work and memory stay near
  // linear in the number of ends for any gap.
  double looked_at = 0;
  for (int64_t cy = 0; cy < grid_h; ++cy) {
    for (int64_t cx = 0; cx < grid_w; ++cx) {
      const double here = static_cast<double>(start[cy * grid_w + cx + 1] - start[cy * grid_w + cx]);
      if (here == 0) continue;
      for (int64_t gy = std::max<int64_t>(cy - 1, 0); gy <= std::min(cy + 1, grid_h - 1); ++gy) {
        const int64_t x0 = std::max<int64_t>(cx - 1, 0), x1 = std::min(cx + 1, grid_w - 1);
        looked_at += here * static_cast<double>(start[gy * grid_w + x1 + 1] - start[gy * grid_w + x0]);
      }
    }
  }
  const bool all_pairs = looked_at <= static_cast<double>(1 << 27) + 64.0 * static_cast<double>(joinable.size());

  std::vector<Candidate> cands;
  std::vector<int64_t> near;
  // Most ends within reach turn too much: a slightly looser test on the unnormalised
  // dot products drops them before the divisions (the margin is far above rounding).
  const double loose_gate = cos_gate - 1e-9;
  auto consider = [&](int64_t a, int64_t b, double dx, double dy, double d2) {
    const double gap = d2 < static_cast<double>(root.size()) ? root[static_cast<size_t>(d2)] : std::pow(d2, 0.5);
    double ca = 1.0, cb = 1.0;
    if (gap != 0.0) {
      if (tx[a] * dx + ty[a] * dy < loose_gate * gap || tx[b] * -dx + ty[b] * -dy < loose_gate * gap) return;
      const double ux = dx / gap, uy = dy / gap;
      ca = tx[a] * ux + ty[a] * uy;
      cb = tx[b] * -ux + ty[b] * -uy;
    }
    if (ca < cos_gate || cb < cos_gate) return;
    cands.push_back({2.0 - ca - cb, gap, a, b});
  };
  // Bridges that pass the turn test are few in any real skeleton; so many that
  // sorting them would cost more than the nearest ends do stop the exact search.
  const size_t most_cands = 16 * joinable.size() + (1 << 20);
  bool exact = all_pairs;
  for (size_t ai = 0; exact && ai < joinable.size(); ++ai) {
    const int64_t a = joinable[ai];
    const int64_t acx = cell_x[a], acy = cell_y[a];
    const double ax = px[a], ay = py[a];
    const int64_t x0 = std::max<int64_t>(acx - 1, 0), x1 = std::min(acx + 1, grid_w - 1);
    for (int64_t gy = std::max<int64_t>(acy - 1, 0); gy <= std::min(acy + 1, grid_h - 1); ++gy) {
      // Cells (x0, gy) to (x1, gy) are one stretch of `members`: the ends within
      // reach are gathered without branching, then checked one by one.
      const int64_t m0 = start[gy * grid_w + x0], m1 = start[gy * grid_w + x1 + 1];
      if (near.size() < static_cast<size_t>(m1 - m0)) near.resize(static_cast<size_t>(m1 - m0));
      size_t n_near = 0;
      for (int64_t m = m0; m < m1; ++m) {
        const double dx = mx[m] - ax, dy = my[m] - ay;
        near[n_near] = m;
        n_near += (dx * dx + dy * dy <= gap2) & (members[m] > a);
      }
      for (size_t j = 0; j < n_near; ++j) {
        const int64_t m = near[j], b = members[m];
        if (a / 2 == b / 2) continue;
        const double dx = mx[m] - ax, dy = my[m] - ay;
        consider(a, b, dx, dy, dx * dx + dy * dy);
      }
    }
    if (cands.size() > most_cands) {
      exact = false;
      std::vector<Candidate>().swap(cands);
    }
  }
  if (!exact) {
    // A pair is tried once, from its lower end when each is among the other's
    // nearest, else from the end that has the other among its nearest.
    NearestEnds nearest(joinable, px, py);
    std::vector<int64_t> lists(static_cast<size_t>(ne) * kNearest, -1);
    std::vector<int64_t> found;
    for (int64_t a : joinable) {
      nearest.find(a, gap2, found);
      std::copy(found.begin(), found.end(), lists.begin() + a * kNearest);
    }
    auto lists_of = [&](int64_t e, int64_t other) {
      const auto first = lists.begin() + e * kNearest;
      return std::find(first, first + kNearest, other) != first + kNearest;
    };
    for (int64_t a : joinable) {
      for (int k = 0; k < kNearest; ++k) {
        const int64_t b = lists[static_cast<size_t>(a * kNearest + k)];
        if (b < 0) break;
        if (b < a && lists_of(b, a)) continue;
        const int64_t lo = std::min(a, b), hi = std::max(a, b);
        const double dx = px[hi] - px[lo], dy = py[hi] - py[lo];
        consider(lo, hi, dx, dy, dx * dx + dy * dy);
      }
    }
  }
  std::sort(cands.begin(), cands.end());

  std::vector<int64_t> parent(n);
  for (int64_t i = 0; i < n; ++i) parent[i] = i;
  auto find = [&](int64_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  std::vector<int64_t> join_of(ne, -1);
  for (const Candidate& c : cands) {
    if (join_of[c.a] >= 0 || join_of[c.b] >= 0) continue;
    const int64_t ra = find(c.a / 2), rb = find(c.b / 2);
    if (ra == rb) continue;
    join_of[c.a] = c.b;
    join_of[c.b] = c.a;
    parent[ra] = rb;
  }

  std::vector<Chain> paths;
  std::vector<uint8_t> used(n, 0);
  for (int64_t start = 0; start < ne; ++start) {
    if (join_of[start] >= 0 || used[start / 2]) continue;
    Chain path;
    int64_t cur = start;
    for (;;) {
      const int64_t i = cur / 2;
      used[i] = 1;
      const Chain& c = chains[i];
      int64_t far;
      if (cur % 2 == 0) {
        path.insert(path.end(), c.begin(), c.end());
        far = 2 * i + 1;
      } else {
        path.insert(path.end(), c.rbegin(), c.rend());
        far = 2 * i;
      }
      if (join_of[far] < 0) break;
      cur = join_of[far];
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace trevok::decode
