// A long array of objects read on several threads, for the one list that
// makes most of a vault's text (its records).
//
// The array's text is cut at guessed element starts (`},{"<first key>":`
// found at even distances). Each piece is read on its own thread by a copy of
// the reader; a guess counts only once the piece before it, read from a start
// that counted, ends exactly there. A wrong guess (the pattern in a nested
// list, or past the array) is read on past by the piece before it, so the
// elements, their order, the reader's end and any failure (its text and
// position) are those of reading the array in one pass. What a wrong guess
// read is wiped and dropped; its piece ends with the list it stood in.
//
// The size pass of its writer (a SizeCounter) counts runs of a long list's
// elements on threads and sums them. The text itself is written in one pass:
// runs written on threads into texts of their own, then appended, left their
// pages resident in the threads' heaps, a fifth of the document beside it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/codec.h"
#include "common/json/reader.h"
#include "common/json/written_size.h"
#include "common/side_task.h"

namespace quillmar::json {

// `Cut::first_key` is the key the elements are written with first.
template <class X, class Cut>
struct ParallelListCodec : Codec<std::vector<X>> {
  using Codec<std::vector<X>>::read;

  // Below this much text after the array's start one pass is as quick.
  static constexpr std::size_t kMinBytes = std::size_t{1} << 20;
  // Pieces per thread, taken in turn: the array's end is not known before
  // it is read, so pieces past it cost little and the rest stay even.
  static constexpr unsigned kPiecesPerThread = 4;

  // Below this many elements one pass counts as quickly.
  static constexpr std::size_t kMinWrittenElements = 4096;

  template <class Out>
  static void write(Out& out, const std::vector<X>& v) {
    const unsigned threads = work_threads();
    if constexpr (std::is_same_v<Out, SizeCounter>) {
      if (threads >= 2 && v.size() >= kMinWrittenElements) {
        write_in_runs(out, v, threads);
        return;
      }
    }
    Codec<std::vector<X>>::write(out, v);
  }

  static Status read(Reader& r, std::vector<X>& out) {
    if (r.peek() != Token::kArray) return fail(r.invalid_type("a sequence"));
    const std::string_view input = r.input();
    const std::size_t start = r.offset();
    const unsigned threads = work_threads();
    if (threads < 2 || input.size() - start < kMinBytes) return Codec<std::vector<X>>::read(r, out);
    if (auto s = r.begin_array(); !s) return s;

    const std::string pattern = "},{\"" + std::string(Cut::first_key) + "\":";
    const unsigned pieces = threads * kPiecesPerThread;
    std::vector<std::size_t> cuts;
    for (unsigned k = 1; k < pieces; ++k) {
      const std::size_t from = start + (input.size() - start) / pieces * k;
      const std::size_t found = input.find(pattern, std::max(from, r.offset()));
      if (found == std::string_view::npos) break;
      if (cuts.empty() || found + 2 > cuts.back()) cuts.push_back(found + 2);
    }

    // parts[0] goes on from `r`; part k starts at cuts[k - 1].
    std::vector<Piece> parts;
    parts.reserve(cuts.size() + 1);
    parts.push_back(Piece{r, false});
    for (std::size_t cut : cuts) parts.push_back(Piece{r.at_element(cut), true});
    std::atomic<std::size_t> taken{0};
    auto take_pieces = [&] {
      for (std::size_t k; (k = taken.fetch_add(1)) < parts.size();) run(parts[k], k, cuts);
    };
    {
      std::vector<std::unique_ptr<SideTask>> side;
      side.reserve(threads - 1);
      for (unsigned t = 1; t < threads; ++t)
        side.push_back(std::make_unique<SideTask>(take_pieces));
      take_pieces();
    }  // joined
    // Follow the pieces whose starts counted, from the first.
    std::vector<X> list;
    std::size_t total = 0;
    for (const Piece& p : parts) total += p.items.size();
    list.reserve(total);
    std::size_t k = 0;
    std::vector<bool> used(parts.size(), false);
    Status result{};
    for (;;) {
      Piece& p = parts[k];
      used[k] = true;
      if (p.end == End::kThrown) std::rethrow_exception(p.thrown);
      for (auto& x : p.items) list.push_back(std::move(x));
      // Short texts stay in the moved-from elements' own bytes.
      Wiper<std::vector<X>>::wipe(p.items);
      p.items.clear();
      if (p.end == End::kHandOff) {
        k = p.next;
        continue;
      }
      if (p.end == End::kFailed) {
        result = fail(std::move(p.error));
      } else {
        r = p.reader;
        out = std::move(list);
      }
      break;
    }
    // What the wrong guesses read is the document's text too.
    for (std::size_t j = 0; j < parts.size(); ++j) {
      if (!used[j]) Wiper<std::vector<X>>::wipe(parts[j].items);
    }
    if (!result) Wiper<std::vector<X>>::wipe(list);
    return result;
  }

 private:
  // Elements [from, to) joined by commas, into `out`.
  template <class Out>
  static void write_run(Out& out, const std::vector<X>& v, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out.push_back(',');
      Codec<X>::write(out, v[i]);
    }
  }

  static void write_in_runs(SizeCounter& out, const std::vector<X>& v, unsigned threads) {
    const std::size_t runs = std::size_t{threads} * kPiecesPerThread;
    std::vector<std::size_t> sizes(runs, 0);
    std::vector<std::exception_ptr> thrown(runs);
    std::atomic<std::size_t> taken{0};
    auto count = [&] {
      for (std::size_t k; (k = taken.fetch_add(1)) < runs;) {
        try {
          SizeCounter size;
          write_run(size, v, v.size() * k / runs, v.size() * (k + 1) / runs);
          sizes[k] = size.size();
        } catch (...) {
          thrown[k] = std::current_exception();
        }
      }
    };
    {
      std::vector<std::unique_ptr<SideTask>> side;
      for (unsigned t = 1; t < threads; ++t) side.push_back(std::make_unique<SideTask>(count));
      count();
    }  // joined
    for (const auto& e : thrown) {
      if (e) std::rethrow_exception(e);
    }
    // The brackets, the runs and a comma between each two that hold elements.
    std::size_t total = 2;
    std::size_t filled = 0;
    for (std::size_t k = 0; k < runs; ++k) {
      if (v.size() * (k + 1) / runs == v.size() * k / runs) continue;
      total += sizes[k];
      ++filled;
    }
    out.add(total + (filled > 0 ? filled - 1 : 0), ']');
  }

  enum class End { kRunning, kArrayEnd, kHandOff, kFailed, kThrown };

  struct Piece {
    Reader reader;
    // Standing at an element not yet read.
    bool at_element = false;
    std::vector<X> items;
    End end = End::kRunning;
    std::size_t next = 0;  // the piece handed to (kHandOff)
    std::string error;
    std::exception_ptr thrown;
  };

  // Reads piece `index` until the array ends, a failure, or the next cut
  // that it meets exactly at an element's start.
  static void run(Piece& p, std::size_t index, const std::vector<std::size_t>& cuts) {
    try {
      std::size_t next_cut = index;  // cuts[index] is the start of piece index + 1
      for (;;) {
        if (!p.at_element) {
          auto more = p.reader.next_element();
          if (!more) {
            p.error = std::move(more).error();
            p.end = End::kFailed;
            return;
          }
          if (!*more) {
            p.end = End::kArrayEnd;
            return;
          }
          const std::size_t at = p.reader.offset();
          // A cut passed without meeting it was a wrong guess: read on.
          while (next_cut < cuts.size() && at > cuts[next_cut]) ++next_cut;
          if (next_cut < cuts.size() && at == cuts[next_cut]) {
            p.at_element = true;
            p.next = next_cut + 1;
            p.end = End::kHandOff;
            return;
          }
          p.at_element = true;
        }
        X x{};
        if (auto s = Codec<X>::read(p.reader, x); !s) {
          Wiper<X>::wipe(x);
          p.error = std::move(s).error();
          p.end = End::kFailed;
          return;
        }
        p.at_element = false;
        push_back_wiped(p.items, std::move(x));
      }
    } catch (...) {
      p.thrown = std::current_exception();
      p.end = End::kThrown;
    }
  }
};

}  // namespace quillmar::json
