// What a command's output must lose before libvterm sees it: the parts that
// crash libvterm 0.1.4 and the parts the pages' terminal, xterm.js, reads
// otherwise than libvterm. Kept across writes, as a sequence can be cut
// between two reads. Pure: no I/O.
#pragma once

#include <string>
#include <string_view>

namespace pelicorn::console {

/// The output a screen model folds, mended from the output a command wrote.
///
/// - C1 controls written as UTF-8 text (U+0080 to U+009F) become their
///   7-bit form (ESC and a byte): xterm.js runs them as controls, and
///   libvterm would keep them in cells, to be drawn for a joiner.
/// - What is not UTF-8 (a continuation byte alone, a lead byte without its
///   continuations, overlong forms, surrogates, code points past U+10FFFF)
///   is dropped, as xterm.js drops it: libvterm would draw U+FFFD.
/// - APC, PM and SOS strings (ESC _, ESC ^, ESC X), which xterm.js reads up
///   to the next ESC, CAN or SUB and ignores, are dropped: libvterm draws
///   them as text.
/// - A CSI sequence keeps at most 16 arguments: libvterm 0.1.4 writes past
///   its array of them.
class output_guard {
public:
    /// The arguments libvterm 0.1.4 holds in one CSI sequence.
    static constexpr int most_csi_arguments = 16;

    /// This output, mended; a byte that may begin a sequence still open is
    /// held for the next call.
    std::string mend(std::string_view output);

private:
    void take(std::string &out, unsigned char byte);
    bool between_sequences() const;
    static std::size_t plain_run(std::string_view output);
    void begin_character(unsigned char lead);
    void take_character(std::string &out);

    enum class csi_state { none, escape, parameters };
    csi_state csi_ = csi_state::none; ///< where the output stands in a CSI sequence
    int csi_separators_ = 0;          ///< the argument separators of that sequence so far
    bool escape_held_ = false;        ///< an ESC came last: what follows says if it is kept
    bool ignoring_string_ = false;    ///< inside an APC, PM or SOS string
    std::string character_;           ///< a UTF-8 character begun, not yet whole
    int continuations_ = 0;           ///< the continuation bytes it still needs
    unsigned char lowest_next_ = 0x80;  ///< the range the next of them must be in
    unsigned char highest_next_ = 0xbf;
};

} // namespace pelicorn::console
