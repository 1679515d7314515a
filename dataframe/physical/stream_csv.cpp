// The CSV source. The framer knows only enough CSV to find record ends (a line feed outside a
// quoted field); a frame is a run of whole records of at most the frame capacity, ending after
// the most records per batch, before a record that no longer fits, or at the end of input. The
// bytes of a record cut off by the capacity start the next frame. Each frame is decoded by the
// columnar library's reader, with our inferred types, into exactly one batch.
#include <arrow/api.h>
#include <arrow/csv/api.h>
#include <arrow/io/memory.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dataframe/arrow_bridge.h"
#include "dataframe/physical/stream_sources.h"

namespace morvel::dataframe {
namespace {

// Size of one file read, independent of the frame capacity. What a frame leaves of a chunk stays
// in the read buffer for the next one.
constexpr size_t kCsvReadChunk = 64 * 1024;

DataFrameError csv_quoted_eof() {
  return schema_mismatch("CSV input ended inside a quoted record");
}

// The figure reported as needed is current usage plus one capacity plus one byte: with nothing in
// use and a capacity of 1000 it is 1001.
DataFrameError csv_overflow(const ResourceBudget& budget, uint64_t capacity) {
  auto [bytes, batches] = budget.usage();
  return DataFrameErrorKinds::ResourceLimit{budget.byte_limit(),
                                            sat_add(sat_add(bytes, capacity), 1),
                                            budget.batch_limit(), batches, ResourceScope::Source};
}

// Every letter-case spelling of `word`.
std::vector<std::string> csv_stream_cases(std::string_view word) {
  // Starts from one empty string, and each letter doubles the list, so "true" gives 16 spellings
  // and "false" 32. The letters of `word` must be lower-case ASCII for the case shift to hold.
  std::vector<std::string> out{""};
  for (char c : word) {
    std::vector<std::string> next;
    for (const std::string& s : out) {
      next.push_back(s + c);
      next.push_back(s + static_cast<char>(c - 'a' + 'A'));
    }
    out = std::move(next);
  }
  return out;
}

// A quote inside quotes is either the closing one or the first of a doubled pair, and the next
// byte decides; pending_quote remembers that open question. The two flags are all the look-back
// needed, so a record may be fed across chunk borders.
struct QuoteState {
  bool in_quotes = false;
  bool pending_quote = false;

  // Feeds one byte; true when it ends a record.
  bool feed(uint8_t c, std::optional<uint8_t> quote) {
    if (!quote) return c == '\n';
    if (pending_quote) {
      pending_quote = false;
      if (c == *quote) return false;  // a doubled quote: still inside
      // The earlier quote was the closing one. Control falls through so that this byte is judged
      // as unquoted: in "a" followed by a line feed, that line feed ends the record.
      in_quotes = false;
    } else if (in_quotes) {
      if (c == *quote) pending_quote = true;
      return false;
    }
    if (c == *quote) {
      in_quotes = true;
      return false;
    }
    return c == '\n';
  }
  // A pending quote at the end of input counts as closing, so a file that ends right after a
  // closing quote is complete.
  bool inside() const { return in_quotes && !pending_quote; }
};

// The reservation covers the whole frame capacity, not just the bytes held, until it is released
// or the frame is destroyed.
struct CsvFrame {
  std::string bytes;
  uint64_t records = 0;
  BudgetReservation reservation;
};

// Owns the descriptor. Bytes go from the file to read_buf_ and on to a frame; a cut-off record
// waits in carry_. skip_header reads past carry_, so it belongs before the first read_frame.
class CsvFrameReader {
 public:
  CsvFrameReader(std::string path, int fd, uint64_t capacity, std::optional<uint8_t> quote,
                 ResourceBudget budget)
      : path_(std::move(path)),
        fd_(fd),
        capacity_(capacity),
        quote_(quote),
        budget_(std::move(budget)) {}
  // A copy would close the same descriptor twice.
  CsvFrameReader(const CsvFrameReader&) = delete;
  ~CsvFrameReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // refill sets at_end_ after the read buffer is used up, so carry_ is the one place where bytes
  // could still wait.
  bool at_end() const { return at_end_ && carry_.empty(); }

  DfResult<std::optional<CsvFrame>> read_frame(uint64_t max_records) {
    if (at_end()) return std::optional<CsvFrame>();
    CsvFrame frame;
    // Taken before carry_ is touched, so a refused reservation loses no input.
    frame.reservation = MORVEL_TRY(budget_.try_reserve(ResourceScope::Source, capacity_, 0));
    std::string& buf = frame.bytes;
    buf.swap(carry_);
    carry_.clear();
    // The buffer never grows past the capacity, so later appends do not reallocate.
    buf.reserve(static_cast<size_t>(capacity_));
    QuoteState state;
    size_t last_end = 0;
    // The carried start of a record is scanned again from its record boundary.
    for (size_t i = 0; i < buf.size(); ++i) {
      if (state.feed(static_cast<uint8_t>(buf[i]), quote_)) {
        frame.records = sat_add(frame.records, 1);
        last_end = i + 1;
        if (frame.records >= max_records) {
          carry_.assign(buf, last_end, std::string::npos);
          buf.resize(last_end);
          return std::optional<CsvFrame>(std::move(frame));
        }
      }
    }
    while (true) {
      if (read_at_ == read_len_) {
        MORVEL_TRY_VOID(refill());
        if (read_at_ == read_len_) break;  // end of input
      }
      // Checked only once another byte is known to exist, so input that fills the capacity exactly
      // ends as a normal frame: "a,b" and its line feed fit a capacity of 4.
      if (buf.size() >= capacity_) {
        // A byte arrives with the buffer full.
        if (frame.records == 0) {
          // One record longer than the capacity: consume it, then fail.
          MORVEL_TRY_VOID(skip_record(state));
          return unexpected(csv_overflow(budget_, capacity_));
        }
        // With a capacity of 10 and three records of 4 bytes each, the buffer holds two records
        // and 2 bytes of the third; last_end is 8, so the frame keeps 8 bytes and 2 are carried.
        carry_.assign(buf, last_end, std::string::npos);
        buf.resize(last_end);
        return std::optional<CsvFrame>(std::move(frame));
      }
      const uint8_t* p = read_buf_.get() + read_at_;
      const size_t room = static_cast<size_t>(capacity_) - buf.size();
      // Bounded by both the free room and the unread part of the chunk.
      const uint8_t* stop = p + std::min(room, read_len_ - read_at_);
      const uint8_t* q = p;
      bool complete = false;
      while (q < stop) {
        if (!state.in_quotes && !state.pending_quote) {
          // Outside quotes only a line feed or a quote changes anything.
          if (!quote_) {
            const void* hit = std::memchr(q, '\n', static_cast<size_t>(stop - q));
            q = hit ? static_cast<const uint8_t*>(hit) : stop;
          } else {
            const auto* nl =
                static_cast<const uint8_t*>(std::memchr(q, '\n', static_cast<size_t>(stop - q)));
            const uint8_t* end = nl ? nl : stop;
            // Searched only up to the line feed, so q lands on whichever of the two comes first.
            const auto* qt =
                static_cast<const uint8_t*>(std::memchr(q, *quote_, static_cast<size_t>(end - q)));
            q = qt ? qt : end;
          }
          if (q == stop) break;
        }
        if (state.feed(*q++, quote_)) {
          frame.records = sat_add(frame.records, 1);
          // The bytes from p are not in buf yet, so this is the position they will have: 10 bytes
          // in buf and a line feed as the third new byte give 13.
          last_end = buf.size() + static_cast<size_t>(q - p);
          if (frame.records >= max_records) {
            complete = true;
            break;
          }
        }
      }
      // Exactly the scanned bytes are stored and marked as read. After the last wanted record q is
      // just past its line feed, so the rest of the chunk begins the next frame and nothing is
      // carried.
      buf.append(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
      read_at_ += static_cast<size_t>(q - p);
      if (complete) return std::optional<CsvFrame>(std::move(frame));
    }
    if (buf.empty()) return std::optional<CsvFrame>();
    if (state.inside()) return unexpected(csv_quoted_eof());
    // A last record without a line feed still counts: two lines with only the first one terminated
    // give 2. next_batch sizes its decode bound from this count.
    if (buf.back() != '\n') frame.records = sat_add(frame.records, 1);
    return std::optional<CsvFrame>(std::move(frame));
  }

  // The header record, read without storing it. Longer than the capacity (its line feed
  // counted): consumed, then ResourceLimit.
  DfResult<void> skip_header() {
    QuoteState state;
    uint64_t length = 0;
    while (true) {
      auto got = MORVEL_TRY(next_byte());
      // A file that ends within its header is accepted unless a quote is open; the next read_frame
      // then gives none.
      if (!got) {
        if (state.inside()) return unexpected(csv_quoted_eof());
        return {};
      }
      length = sat_add(length, 1);
      if (state.feed(*got, quote_)) break;
    }
    if (length > capacity_) return unexpected(csv_overflow(budget_, capacity_));
    return {};
  }

 private:
  // Takes the state by reference because it starts in the middle of a record, perhaps inside
  // quotes.
  DfResult<void> skip_record(QuoteState& state) {
    while (true) {
      auto got = MORVEL_TRY(next_byte());
      if (!got) {
        if (state.inside()) return unexpected(csv_quoted_eof());
        return {};
      }
      if (state.feed(*got, quote_)) return {};
    }
  }

  // Reads the next chunk of the file; at the end of input leaves the buffer empty.
  DfResult<void> refill() {
    if (at_end_) return {};
    if (!read_buf_) read_buf_ = std::make_unique<uint8_t[]>(kCsvReadChunk);
    // Discards the old chunk, so callers come here only when read_at_ has reached read_len_.
    read_at_ = read_len_ = 0;
    while (true) {
      const ssize_t n = ::read(fd_, read_buf_.get(), kCsvReadChunk);
      // A read interrupted by a signal is simply started again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EPIPE)
        return unexpected(scan_io_error(path_, IoError::from_errno(errno)));
      if (n <= 0) {
        at_end_ = true;  // a broken pipe counts as the end of input
        return {};
      }
      read_len_ = static_cast<size_t>(n);
      return {};
    }
  }

  // Bypasses carry_; read_frame has already moved the carried bytes into its buffer when it gets
  // here through skip_record.
  DfResult<std::optional<uint8_t>> next_byte() {
    if (read_at_ == read_len_) {
      MORVEL_TRY_VOID(refill());
      if (read_at_ == read_len_) return std::optional<uint8_t>();
    }
    return std::optional<uint8_t>(read_buf_[read_at_++]);
  }

  std::string path_;
  int fd_;
  uint64_t capacity_;
  std::optional<uint8_t> quote_;
  ResourceBudget budget_;
  bool at_end_ = false;
  std::string carry_;  // the start of a record cut off by the previous frame
  std::unique_ptr<uint8_t[]> read_buf_;
  size_t read_at_ = 0;
  size_t read_len_ = 0;
};

// The caller owns the descriptor and hands it to a CsvFrameReader, which closes it. O_CLOEXEC
// keeps it out of programs started by exec.
DfResult<int> open_csv_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(scan_io_error(path, IoError::from_errno(errno)));
  return fd;
}

// Pulls one frame per call and decodes it with all columns of full_; the projection is applied
// afterwards, which gives the schema in output_. The parser settings are fixed in the constructor,
// and decode_frame adjusts copies of them.
class CsvBatchSource final : public BatchSource {
 public:
  CsvBatchSource(std::unique_ptr<CsvFrameReader> reader, CsvReadOptions options,
                 std::optional<std::vector<size_t>> positions, BudgetReservation inference,
                 PipelineContext ctx, SchemaRef full, SchemaRef output)
      : reader_(std::move(reader)),
        options_(std::move(options)),
        positions_(std::move(positions)),
        inference_(std::move(inference)),
        ctx_(std::move(ctx)),
        full_(std::move(full)),
        output_(std::move(output)) {
    read_.use_threads = false;
    // skip_header has already passed the header, so each frame holds data records only and the
    // names are supplied here.
    read_.skip_rows = 0;
    read_.autogenerate_column_names = false;
    parse_.delimiter = static_cast<char>(options_.delimiter);
    parse_.quoting = options_.quote_char.has_value();
    parse_.quote_char = options_.quote_char ? static_cast<char>(*options_.quote_char) : '"';
    parse_.double_quote = true;
    parse_.escaping = false;
    parse_.newlines_in_values = true;
    convert_.null_values =
        options_.null_values.empty() ? std::vector<std::string>{""} : options_.null_values;
    // By default Arrow keeps null spellings in string columns as text; this makes them null there
    // too.
    convert_.strings_can_be_null = true;
    convert_.quoted_strings_can_be_null = true;
    // Replaces Arrow's default lists, so any letter case of the words is accepted, while 1 and 0
    // are not booleans.
    convert_.true_values = csv_stream_cases("true");
    convert_.false_values = csv_stream_cases("false");
    for (int i = 0; i < full_->num_fields(); ++i) {
      // Types are looked up by name, so names made from the position keep two columns with the
      // same header name apart. decode_frame puts the real names back.
      std::string name = fmt::format("c{}", i);
      read_.column_names.push_back(name);
      convert_.column_types[name] = full_->field(i)->type();
    }
  }

  SchemaRef schema() const override { return output_; }

  DfResult<std::optional<ReservedBatch>> next_batch() override {
    // At least one record is asked for, even with batch_rows at 0.
    auto frame_r = reader_->read_frame(std::max<uint64_t>(ctx_.batch_rows, 1));
    if (!frame_r) return unexpected(std::move(frame_r).error());
    if (!*frame_r) return std::optional<ReservedBatch>();
    CsvFrame frame = std::move(**frame_r);
    const uint64_t cols = static_cast<uint64_t>(full_->num_fields());
    // Allows 16 bytes a cell, 16 a frame byte and 1024 flat. Three columns, 100 records and 2000
    // bytes give 4800 + 32000 + 1024 = 37824. It is reserved before decoding starts, and travels
    // with the batch.
    const uint64_t bound = sat_add(
        sat_add(sat_mul(16, sat_mul(cols, frame.records)), sat_mul(16, frame.bytes.size())), 1024);
    BudgetReservation decode = MORVEL_TRY(ctx_.budget.try_reserve(ResourceScope::Decode, bound, 1));
    BatchRef batch = MORVEL_TRY(decode_frame(frame));
    if (positions_) {
      std::vector<int> cols_at(positions_->begin(), positions_->end());
      auto projected = batch->SelectColumns(cols_at);
      if (!projected.ok())
        return unexpected(schema_mismatch(
            fmt::format("failed to project CSV batch: {}", projected.status().message())));
      batch = std::move(projected).ValueUnsafe();
    }
    // The text is no longer charged once the batch exists; the next read_frame reserves its
    // capacity anew.
    frame.reservation.release();
    return std::optional<ReservedBatch>(ReservedBatch{std::move(batch), std::move(decode)});
  }

  // Releases the charge for schema inference, which is held for the whole scan. The file stays
  // open until the source is destroyed.
  DfResult<void> finish() override {
    inference_.release();
    return {};
  }

 private:
  DfResult<BatchRef> decode_frame(const CsvFrame& frame) {
    // Without a quote byte in the frame, the reader's faster unquoted parse gives the same
    // fields.
    arrow::csv::ParseOptions parse = parse_;
    if (parse.quoting &&
        std::memchr(frame.bytes.data(), parse.quote_char, frame.bytes.size()) == nullptr) {
      parse.quoting = false;
      // Without quotes no value can contain a line feed, so each one ends a record.
      parse.newlines_in_values = false;
    }
    // Wraps the frame's bytes without copying them, so the frame must outlive the reader.
    auto input = std::make_shared<arrow::io::BufferReader>(
        arrow::Buffer::Wrap(frame.bytes.data(), frame.bytes.size()));
    arrow::csv::ReadOptions read = read_;
    // One block larger than the frame keeps all its records in a single batch. The cast fits
    // because a frame has at most 65536 bytes.
    read.block_size = static_cast<int32_t>(std::max<size_t>(frame.bytes.size() + 1, 8192));
    auto reader_r = arrow::csv::StreamingReader::Make(arrow::io::default_io_context(), input, read,
                                                      parse, convert_);
    if (!reader_r.ok())
      return unexpected(arrow_error(ArrowError::Kind::Csv, reader_r.status().message()));
    auto reader = std::move(reader_r).ValueUnsafe();
    std::shared_ptr<arrow::RecordBatch> first;
    if (arrow::Status st = reader->ReadNext(&first); !st.ok())
      return unexpected(arrow_error(ArrowError::Kind::Csv, st.message()));
    if (!first) return unexpected(schema_mismatch("CSV frame contained no records"));
    std::shared_ptr<arrow::RecordBatch> second;
    // Has to report the end of the data; a second batch ignored here would mean lost rows.
    arrow::Status st = reader->ReadNext(&second);
    if (!st.ok() || second)
      return unexpected(schema_mismatch("CSV frame decoded to more than one bounded batch"));
    // Columns are matched to full_ by position, which replaces the c0, c1 names.
    return arrow::RecordBatch::Make(full_, first->num_rows(), first->columns());
  }

  std::unique_ptr<CsvFrameReader> reader_;
  CsvReadOptions options_;
  std::optional<std::vector<size_t>> positions_;
  BudgetReservation inference_;
  PipelineContext ctx_;
  SchemaRef full_;
  SchemaRef output_;
  arrow::csv::ReadOptions read_ = arrow::csv::ReadOptions::Defaults();
  arrow::csv::ParseOptions parse_ = arrow::csv::ParseOptions::Defaults();
  arrow::csv::ConvertOptions convert_ = arrow::csv::ConvertOptions::Defaults();
};

}  // namespace

// A limit of 1048576 gives 32768, limits from 2097152 up give 65536, and limits under 32 give 1.
// At 16 bytes a frame byte, a full 32768-byte frame takes 524288 of the decode bound, half of that
// limit.
uint64_t csv_frame_capacity(uint64_t byte_limit) {
  return std::clamp<uint64_t>(byte_limit / 32, 1, 65536);
}

DfResult<std::unique_ptr<BatchSource>> open_csv_batch_source(const std::string& path,
                                                             const CsvReadOptions& options,
                                                             const PipelineContext& ctx) {
  if (options.delimiter == 0)
    return unexpected(
        DataFrameErrorKinds::InvalidConfiguration{"delimiter", "delimiter must not be NUL (0x00)"});
  if (options.quote_char && *options.quote_char == 0)
    return unexpected(DataFrameErrorKinds::InvalidConfiguration{
        "quote_char", "quote_char must not be NUL (0x00)"});
  // This source does not filter, so a predicate is refused rather than ignored.
  if (options.predicate)
    return unexpected(DataFrameErrorKinds::StreamingUnsupported{
        "csv_scan", "predicate_batch_operator_not_installed"});
  MORVEL_TRY_VOID(ensure_arrow_started());
  const uint64_t capacity = csv_frame_capacity(ctx.byte_limit);

  SchemaRef full;
  BudgetReservation inference;
  {
    // The file is opened twice: this block samples its start for the schema, and the sampler, its
    // descriptor and the sample's reservation end with the block. `inference` outlives it and goes
    // to the source.
    const int fd = MORVEL_TRY(open_csv_file(path));
    CsvFrameReader sampler(path, fd, capacity, options.quote_char, ctx.budget);
    // The header counts as a record: 100 records to infer from plus a header ask for 101. The
    // frame capacity may end the sample sooner.
    const uint64_t wanted =
        std::max<uint64_t>(sat_add(options.infer_schema_length, options.has_header ? 1 : 0), 1);
    auto sample = MORVEL_TRY(sampler.read_frame(wanted));
    if (!sample) return unexpected(schema_mismatch("CSV input is empty"));
    // Twice the sample plus 128, so 10128 for a sample of 5000 bytes, reserved before inference
    // runs.
    inference = MORVEL_TRY(ctx.budget.try_reserve(
        ResourceScope::Source, sat_add(sat_mul(2, sample->bytes.size()), 128), 0));
    full = MORVEL_TRY(infer_csv_schema_text(sample->bytes, options));
  }
  // Resolved against the full schema, since each frame is decoded with all columns before they are
  // picked.
  auto positions = MORVEL_TRY(resolve_projection_positions(*full, options.projection));
  SchemaRef output = MORVEL_TRY(project_schema(full, positions));

  const int fd = MORVEL_TRY(open_csv_file(path));
  auto reader =
      std::make_unique<CsvFrameReader>(path, fd, capacity, options.quote_char, ctx.budget);
  // Must come before the first frame, or the header would be decoded as a data record.
  if (options.has_header) MORVEL_TRY_VOID(reader->skip_header());
  return std::unique_ptr<BatchSource>(std::make_unique<CsvBatchSource>(
      std::move(reader), options, std::move(positions), std::move(inference), ctx, std::move(full),
      std::move(output)));
}

}  // namespace morvel::dataframe
