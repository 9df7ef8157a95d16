#pragma once
// Re-segmentation of the Sorvel engine's coarse utterances into subtitle-sized
// cues: dangling phrase tails move to the next utterance of the same speaker,
// then every utterance is split into clauses, repacked up to length and
// duration limits, long slow cues are cut at the widest pause between words,
// and cues are timed from the word timings (else by character share); last,
// fragments of an unfinished sentence merge and short cues are lengthened.
//
// Pure functions: the caller's records are never changed, nothing keeps state,
// any thread may call. A malformed record (a non-text "text", a time that is
// present but not a number, an "additions" that is neither an object nor
// empty, an aligned word without numeric times) makes the whole call fail
// with ValueError.
#include <cstddef>

#include "platform/pyjson.hpp"

namespace tvl::asr {

inline constexpr std::size_t RESEG_SENT_FLUSH_CHARS = 14;
inline constexpr double RESEG_MAX_SECONDS = 4.2;
inline constexpr double RESEG_FORCE_SECONDS = 6.0;
inline constexpr double RESEG_MERGE_GAP = 0.6;
inline constexpr double RESEG_MIN_SECONDS = 1.0;
inline constexpr double RESEG_EXTEND_TARGET = 1.5;
inline constexpr std::size_t RESEG_TAIL_MAX_CHARS = 12;
inline constexpr double RESEG_TAIL_MAX_GAP = 2.0;

// A new list of copies of the utterance records with dangling tails moved
// forward (text, times and words together); records left blank are dropped.
// Every copy has a new "words" list holding the same word records.
Json _reattach_dangling_tails(const Json& utterances);

// The cues ({"start", "end", "text", "speaker"}) of a finished task's
// utterance list, in order.
Json _resegment_utterances(const Json& utterances);

}  // namespace tvl::asr
