// Joins pixel chains end to end across short, straight gaps.
//
// endpoint_tangent: outward unit direction at a chain's head or tail, estimated
// from the pixel min(k, n - 1) positions inside; (0, 0) for chains of one pixel or
// when both pixels coincide. Out-of-range reference positions follow Python's list
// indexing (negative counts from the end, else IndexError).
//
// stitch_chains: endpoint 2i is chain i's head, 2i + 1 its tail. Every pair of ends
// of different chains of two or more pixels, at most gap_bridge apart and turning by
// at most max_turn_deg on both sides, is a candidate (cost 2 - ca - cb, gap, a, b);
// candidates are taken in ascending order, each end at most once, never closing a
// ring. Paths start at the lowest free endpoint of each joined sequence. Work and
// memory stay near linear in the number of ends for any gap and turn: when ends
// within reach of one another are so many that trying every pair would take more
// than about a second, or the bridges passing the turn test outnumber the ends
// sixteenfold, each end tries only its 32 nearest ends of other chains within
// reach (nearer first, the lower id at equal distance). With
// gap_bridge <= 0 or fewer than two chains the chains come back unchanged; otherwise
// a NaN gap_bridge and a non-finite max_turn_deg are refused (ValueError).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "trevok/decode/chain.h"

namespace trevok::decode {

std::pair<double, double> endpoint_tangent(const Chain& chain, bool at_tail, int64_t k);

std::vector<Chain> stitch_chains(const std::vector<Chain>& chains, double gap_bridge,
                                 double max_turn_deg, int64_t tangent_k);

}  // namespace trevok::decode
