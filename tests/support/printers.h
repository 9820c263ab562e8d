// Readable test failures for the transcript values.
#pragma once

#include "core/engine.h"
#include "core/transcript.h"

#include <ostream>

namespace orvel {

// Being in the namespace of Word, this operator is found by argument-dependent lookup from a test
// framework's own namespace.
inline std::ostream & operator<<(std::ostream & out, const Word & w) {
    return out << "Word{\"" << w.text << "\", " << w.start << ", " << w.end << "}";
}

inline std::ostream & operator<<(std::ostream & out, const SpeakerSpan & s) {
    return out << "Span{" << s.start << ", " << s.end << ", " << s.speaker << "}";
}

// The optional speaker is dereferenced only when set; otherwise the bare word none stands in its
// place, unquoted unlike the text.
inline std::ostream & operator<<(std::ostream & out, const Segment & s) {
    out << "Segment{" << s.start << ", " << s.end << ", ";
    if (s.speaker) out << *s.speaker;
    else out << "none";
    return out << ", \"" << s.text << "\"}";
}

}  // namespace orvel
