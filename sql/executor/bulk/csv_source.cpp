#include "sql/executor/bulk/csv_source.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/csv/api.h>
#include <arrow/io/file.h>
#include <arrow/io/stdio.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/arrow/arrow_runtime.h"
#include "common/utf8.h"

namespace morvel::sql {
namespace {

ExecutorError csv_bulk_error(std::string text) { return ExecutorError::BulkLoad{std::move(text)}; }

// A record whose field count is not the table's, kept with its place in the input: Arrow hands
// such records to the handler while parsing a block, before the block's other rows come out.
struct OffCountRecord {
  int64_t number = -1;  // 1-based record number, -1 when the reader does not know it
  std::vector<std::string> fields;
  std::vector<uint8_t> quoted;
};

// Splits one record's text into fields as the reader does: a quote opens a quoted field only
// at the field's start, a doubled quote inside it is one quote, and after the closing quote the
// field goes on unquoted (a quote there is a plain byte). `was_quoted` gets one flag per field.
std::vector<std::string> split_record_text(std::string_view text,
                                           std::vector<uint8_t>& was_quoted) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::vector<std::string> fields(1);
  was_quoted.assign(1, 0);
  bool quoted = false, field_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"' && field_start) {
      quoted = true;
      was_quoted.back() = 1;
    } else if (c == ',') {
      fields.emplace_back();
      was_quoted.push_back(0);
      field_start = true;
      continue;
    } else {
      fields.back() += c;
    }
    field_start = false;
  }
  return fields;
}

// The line each record starts on, found by following the reader's tokenising over the raw
// bytes as they are read (quotes doubled inside quoted fields, line breaks CR, LF or CR LF, in
// values too, empty lines skipped). Only where a record starts on another line than its number
// says is a mark kept; marks of records already handed out are dropped as the batches go.
class CsvLineTracker {
 public:
  // From the reading thread, in input order.
  void scan(const uint8_t* p, int64_t n) {
    int64_t i = 0;
    if (!started_) {
      started_ = true;
      // The reader skips a UTF-8 byte-order mark.
      if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) i = 3;
    }
    std::vector<std::pair<int64_t, int64_t>> marks;
    for (; i < n; ++i) {
      // Inside a field only a few bytes can change anything: pass over the rest at once.
      if (!skip_lf_ && (state_ == State::Unquoted || state_ == State::Quoted)) {
        const uint8_t stops = kLineBreak | (state_ == State::Quoted ? kQuote : kComma);
        while (i < n && (kByteKinds[p[i]] & stops) == 0) ++i;
        if (i == n) break;
      }
      const uint8_t c = p[i];
      if (skip_lf_) {
        skip_lf_ = false;
        if (c == '\n') continue;
      }
      const bool newline = c == '\n' || c == '\r';
      if (newline) {
        ++line_;
        skip_lf_ = c == '\r';
      }
      switch (state_) {
        case State::RecordStart:
          if (newline) break;  // an empty line
          if (const int64_t extra = line_ - records_ - 1; extra != last_extra_) {
            marks.emplace_back(records_, extra);
            last_extra_ = extra;
          }
          ++records_;
          state_ = c == '"' ? State::Quoted : c == ',' ? State::FieldStart : State::Unquoted;
          break;
        case State::FieldStart:
        case State::Unquoted:
        case State::AfterQuote:
          if (newline) {
            state_ = State::RecordStart;
          } else if (c == ',') {
            state_ = State::FieldStart;
          } else if (c == '"' && state_ != State::Unquoted) {
            // A quote opens a field at its start; after a closing quote it is a doubled one.
            state_ = State::Quoted;
          } else {
            state_ = State::Unquoted;
          }
          break;
        case State::Quoted:
          if (c == '"') state_ = State::AfterQuote;
          break;
      }
    }
    if (marks.empty()) return;
    std::lock_guard lock(mutex_);
    marks_.insert(marks_.end(), marks.begin(), marks.end());
  }

  // The 1-based line of the record with this 0-based index (handed out or about to be).
  int64_t line_of(int64_t record) {
    std::lock_guard lock(mutex_);
    int64_t extra = base_extra_;
    for (const auto& [from, e] : marks_) {
      if (from > record) break;
      extra = e;
    }
    return record + 1 + extra;
  }

  // Drops the marks no record from `record` on needs.
  void forget_before(int64_t record) {
    std::lock_guard lock(mutex_);
    while (!marks_.empty() && marks_.front().first <= record) {
      base_extra_ = marks_.front().second;
      marks_.pop_front();
    }
  }

 private:
  enum class State : uint8_t { RecordStart, FieldStart, Unquoted, Quoted, AfterQuote };
  static constexpr uint8_t kComma = 1, kQuote = 2, kLineBreak = 4;
  static constexpr std::array<uint8_t, 256> kByteKinds = [] {
    std::array<uint8_t, 256> kinds{};
    kinds[','] = kComma;
    kinds['"'] = kQuote;
    kinds['\n'] = kinds['\r'] = kLineBreak;
    return kinds;
  }();
  // Reading thread only.
  State state_ = State::RecordStart;
  bool started_ = false;
  bool skip_lf_ = false;
  int64_t line_ = 1;
  int64_t records_ = 0;
  int64_t last_extra_ = 0;
  // Shared with the consuming thread.
  std::mutex mutex_;
  std::deque<std::pair<int64_t, int64_t>> marks_;  // (first record, extra lines before it)
  int64_t base_extra_ = 0;
};

// An input stream that shows every byte read to a line tracker on the way.
class LineCountingStream final : public arrow::io::InputStream {
 public:
  LineCountingStream(std::shared_ptr<arrow::io::InputStream> inner,
                     std::shared_ptr<CsvLineTracker> tracker)
      : inner_(std::move(inner)), tracker_(std::move(tracker)) {}

  arrow::Status Close() override { return inner_->Close(); }
  bool closed() const override { return inner_->closed(); }
  arrow::Result<int64_t> Tell() const override { return inner_->Tell(); }
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(int64_t n, inner_->Read(nbytes, out));
    tracker_->scan(static_cast<const uint8_t*>(out), n);
    return n;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> buffer, inner_->Read(nbytes));
    tracker_->scan(buffer->data(), buffer->size());
    return buffer;
  }

 private:
  std::shared_ptr<arrow::io::InputStream> inner_;
  std::shared_ptr<CsvLineTracker> tracker_;
};

// A caller's byte reader as an Arrow input stream.
class ByteReaderStream final : public arrow::io::InputStream {
 public:
  explicit ByteReaderStream(std::unique_ptr<CsvByteReader> reader) : reader_(std::move(reader)) {}

  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return position_; }

  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    auto* bytes = static_cast<uint8_t*>(out);
    int64_t done = 0;
    // Fill the request unless the input ends, so the reader sees whole blocks.
    while (done < nbytes) {
      auto got =
          reader_->read(std::span<uint8_t>(bytes + done, static_cast<size_t>(nbytes - done)));
      if (!got) {
        failure_ = std::move(got).error();
        return arrow::Status::IOError(failure_->message());
      }
      if (*got == 0) break;
      done += static_cast<int64_t>(*got);
    }
    position_ += done;
    return done;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::ResizableBuffer> buffer,
                          arrow::AllocateResizableBuffer(nbytes));
    ARROW_ASSIGN_OR_RAISE(int64_t n, Read(nbytes, buffer->mutable_data()));
    ARROW_RETURN_NOT_OK(buffer->Resize(n, false));
    return std::shared_ptr<arrow::Buffer>(std::move(buffer));
  }

  // The reader's own error, when a read failed: reported as it is, not as Arrow's text.
  std::optional<ExecutorError> take_failure() { return std::exchange(failure_, std::nullopt); }

 private:
  std::unique_ptr<CsvByteReader> reader_;
  std::optional<ExecutorError> failure_;
  int64_t position_ = 0;
  bool closed_ = false;
};

// Whether every byte of the array's values is below 0x80 (then each value is valid UTF-8).
bool all_ascii(const arrow::BinaryArray& array) {
  if (array.length() == 0 || !array.value_data()) return true;
  const uint8_t* p = array.value_data()->data() + array.value_offset(0);
  const uint8_t* end = array.value_data()->data() + array.value_offset(array.length());
  uint64_t seen = 0;
  for (; p + 8 <= end; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    seen |= w;
  }
  for (; p < end; ++p) seen |= *p;
  return (seen & 0x8080808080808080ULL) == 0;
}

class CsvRows final : public EncodingRowSource {
 public:
  CsvRows(std::span<const ColumnMetadata> columns, std::shared_ptr<arrow::io::InputStream> input,
          ByteReaderStream* byte_stream, bool reads_ahead)
      : reads_ahead_(reads_ahead),
        tracker_(std::make_shared<CsvLineTracker>()),
        input_(std::make_shared<LineCountingStream>(std::move(input), tracker_)),
        byte_stream_(byte_stream),
        off_count_(std::make_shared<std::deque<OffCountRecord>>()) {
    types_.reserve(columns.size());
    columns_.reserve(columns.size());
    for (const ColumnMetadata& c : columns) {
      types_.push_back(c.data_type);
      columns_.push_back(ImportColumn{std::nullopt, c.data_type});
    }
  }

  Result<void, ExecutorError> open(bool header) {
    if (auto started = start_arrow(); !started) {
      return unexpected(csv_bulk_error(started.error().message));
    }
    arrow::csv::ReadOptions read;
    read.use_threads = false;
    arrow::csv::ParseOptions parse;
    parse.escaping = false;
    parse.newlines_in_values = true;
    // Empty lines are no records; the record numbers the handler sees skip them too.
    parse.ignore_empty_lines = true;
    arrow::csv::ConvertOptions convert;
    convert.check_utf8 = false;  // checked per field, with the field's position
    // Unquoted NULL markers come out as nulls, quoted ones as their text: that tells a TEXT
    // 'null' written by COPY TO (quoted) from a NULL.
    for (unsigned bits = 0; bits < 16; ++bits) {
      std::string marker = "null";
      for (unsigned i = 0; i < 4; ++i) {
        if (bits & (1u << i)) marker[i] = static_cast<char>(marker[i] - 'a' + 'A');
      }
      convert.null_values.push_back(std::move(marker));
    }
    convert.strings_can_be_null = true;
    convert.quoted_strings_can_be_null = false;
    const size_t m = std::max<size_t>(types_.size(), 1);
    for (size_t i = 0; i < m; ++i) {
      read.column_names.push_back("c" + std::to_string(i));
      convert.column_types[read.column_names.back()] = arrow::binary();
    }
    std::shared_ptr<std::deque<OffCountRecord>> queue = off_count_;
    parse.invalid_row_handler = [queue](const arrow::csv::InvalidRow& row) {
      OffCountRecord record;
      record.number = row.number;
      std::string_view text = row.text;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      record.fields = split_record_text(text, record.quoted);
      queue->push_back(std::move(record));
      return arrow::csv::InvalidRowResult::Skip;
    };
    auto made = arrow::csv::StreamingReader::Make(arrow::io::default_io_context(), input_, read,
                                                  parse, convert);
    if (!made.ok()) {
      // Arrow refuses an input without a byte; for an import it is only empty.
      if (made.status().message() == "Empty CSV file" && input_->Tell().ValueOr(1) == 0) {
        done_ = true;
        return {};
      }
      return unexpected(reader_error(made.status()));
    }
    reader_ = std::move(made).ValueOrDie();
    if (!header) return {};
    // The header is the first record; an empty input has an empty header.
    auto first = MORVEL_TRY(next_record());
    if (first) {
      for (size_t i = 0; i < fields_.size() && i < columns_.size(); ++i) {
        columns_[i].name = std::string(fields_[i]);
      }
    }
    return {};
  }

  const std::vector<ImportColumn>& columns() const override { return columns_; }
  bool reads_ahead() const override { return reads_ahead_; }

  Result<std::optional<std::vector<ImportRow>>, ExecutorError> next_batch(
      size_t max_rows) override {
    if (max_rows == 0) max_rows = 1;
    tracker_->forget_before(number_ - 1);
    std::vector<ImportRow> rows;
    rows.reserve(std::min<size_t>(max_rows, 1024));
    while (rows.size() < max_rows) {
      // A record's fields are views into the reader's batch (or into the record kept aside),
      // read before the next record: no copy of a field per record.
      const bool got = MORVEL_TRY(next_record());
      if (!got) break;
      ImportRow row = MORVEL_TRY(csv_record_to_row(fields_, quoted_, types_));
      rows.push_back(std::move(row));
    }
    if (rows.empty()) return std::optional<std::vector<ImportRow>>{};
    return std::optional<std::vector<ImportRow>>(std::move(rows));
  }

  Result<bool, ExecutorError> next_encoded_batch(size_t max_rows, std::span<const uint8_t> keep,
                                                 EncodedRows& out) override {
    if (max_rows == 0) max_rows = 1;
    tracker_->forget_before(number_ - 1);
    out.clear();
    while (out.size() < max_rows) {
      const bool got = MORVEL_TRY(next_record());
      if (!got) break;
      MORVEL_TRY_VOID(csv_record_to_row_bytes(fields_, quoted_, types_, keep, out));
    }
    return out.size() > 0;
  }

 private:
  ExecutorError reader_error(const arrow::Status& status) {
    if (byte_stream_) {
      if (auto failure = byte_stream_->take_failure()) return std::move(*failure);
    }
    return csv_bulk_error(status.message());
  }

  Result<void, ExecutorError> check_utf8(std::string_view field, size_t index) const {
    const auto bad =
        validate_utf8(ByteView(reinterpret_cast<const uint8_t*>(field.data()), field.size()));
    if (!bad) return {};
    const int64_t record = number_ - 1;
    return unexpected(csv_bulk_error(
        "CSV parse error: record " + std::to_string(record) + " (line " +
        std::to_string(tracker_->line_of(record - 1)) + ", field: " + std::to_string(index) +
        ", byte: " + std::to_string(bad->valid_up_to) + "): " + bad->message()));
  }

  // The next record's fields in input order into fields_ and quoted_ (views that last until
  // the next call); false at the end.
  Result<bool, ExecutorError> next_record() {
    std::vector<std::string_view>& fields = fields_;
    std::vector<uint8_t>& quoted = quoted_;
    while (true) {
      if (!off_count_->empty()) {
        OffCountRecord& front = off_count_->front();
        // Its turn comes when the rows before it are out; unknown numbers go first.
        if (front.number < 0 || front.number <= number_ || (!batch_left() && done_)) {
          aside_ = std::move(front);
          off_count_->pop_front();
          ++number_;
          fields.assign(aside_.fields.begin(), aside_.fields.end());
          quoted = std::move(aside_.quoted);
          for (size_t i = 0; i < fields.size(); ++i) MORVEL_TRY_VOID(check_utf8(fields[i], i));
          return true;
        }
      }
      if (batch_left()) {
        fields.resize(arrays_.size());
        quoted.assign(arrays_.size(), 0);
        for (size_t i = 0; i < arrays_.size(); ++i) {
          if (arrays_[i]->IsNull(row_)) {
            fields[i] = "null";
            continue;
          }
          const std::string_view v = arrays_[i]->GetView(row_);
          fields[i] = v;
          // A marker Arrow did not take for a null stood in quotes.
          quoted[i] = is_csv_null_marker(v);
        }
        ++row_;
        ++number_;
        for (size_t i = 0; i < fields.size(); ++i) {
          if (!ascii_[i]) MORVEL_TRY_VOID(check_utf8(fields[i], i));
        }
        return true;
      }
      if (done_) return false;
      std::shared_ptr<arrow::RecordBatch> batch;
      const arrow::Status read = reader_->ReadNext(&batch);
      if (!read.ok()) return unexpected(reader_error(read));
      arrays_.clear();
      ascii_.clear();
      row_ = 0;
      batch_ = std::move(batch);
      if (!batch_) {
        done_ = true;
        continue;
      }
      for (int i = 0; i < batch_->num_columns(); ++i) {
        arrays_.push_back(static_cast<const arrow::BinaryArray*>(batch_->column(i).get()));
        ascii_.push_back(all_ascii(*arrays_.back()));
      }
    }
  }

  bool batch_left() const { return batch_ && row_ < batch_->num_rows(); }

  const bool reads_ahead_;
  std::shared_ptr<CsvLineTracker> tracker_;
  std::shared_ptr<arrow::io::InputStream> input_;
  ByteReaderStream* byte_stream_;
  std::shared_ptr<std::deque<OffCountRecord>> off_count_;
  std::shared_ptr<arrow::csv::StreamingReader> reader_;
  std::shared_ptr<arrow::RecordBatch> batch_;
  std::vector<const arrow::BinaryArray*> arrays_;
  // Per array: every byte of its values is ASCII, so no field of it needs a UTF-8 check.
  std::vector<uint8_t> ascii_;
  int64_t row_ = 0;
  int64_t number_ = 1;  // number of the next record
  bool done_ = false;
  std::vector<ImportColumn> columns_;
  std::vector<ResolvedType> types_;
  std::vector<std::string_view> fields_;  // the record being read
  std::vector<uint8_t> quoted_;
  OffCountRecord aside_;  // the off-count record being read, which fields_ views
};

Result<std::unique_ptr<BulkRowSource>, ExecutorError> open_csv_rows(
    std::span<const ColumnMetadata> columns, std::shared_ptr<arrow::io::InputStream> input,
    ByteReaderStream* byte_stream, bool header, bool reads_ahead = false) {
  auto rows = std::make_unique<CsvRows>(columns, std::move(input), byte_stream, reads_ahead);
  MORVEL_TRY_VOID(rows->open(header));
  return std::unique_ptr<BulkRowSource>(std::move(rows));
}

}  // namespace

Result<std::unique_ptr<BulkRowSource>, ExecutorError> read_csv_records(
    FileHandle file, std::span<const ColumnMetadata> columns, bool header) {
  const int fd = ::dup(file.fd());
  if (fd < 0)
    return unexpected(csv_bulk_error("failed to open CSV: " + IoError::from_errno(errno).message));
  auto opened = arrow::io::ReadableFile::Open(fd);
  if (!opened.ok()) {
    ::close(fd);
    return unexpected(csv_bulk_error("failed to open CSV: " + opened.status().message()));
  }
  // Only a regular file is read on ahead: a pipe or a terminal could keep the reader waiting
  // after the import has ended.
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return open_csv_rows(columns, std::move(opened).ValueOrDie(), nullptr, header, regular);
}

Result<std::unique_ptr<BulkRowSource>, ExecutorError> read_csv_stdin(
    std::span<const ColumnMetadata> columns, bool header) {
  return open_csv_rows(columns, std::make_shared<arrow::io::StdinStream>(), nullptr, header);
}

Result<std::unique_ptr<BulkRowSource>, ExecutorError> read_csv_bytes(
    std::unique_ptr<CsvByteReader> reader, std::span<const ColumnMetadata> columns, bool header) {
  auto stream = std::make_shared<ByteReaderStream>(std::move(reader));
  ByteReaderStream* raw = stream.get();
  return open_csv_rows(columns, std::move(stream), raw, header);
}

}  // namespace morvel::sql
