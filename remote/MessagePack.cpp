/*
 * Turns a JSON value into MessagePack bytes and back. Writing recurses through put, which appends
 * each value to one byte array, with putLength choosing the shortest header for texts, arrays and
 * objects. Reading goes through a Reader, whose value method takes one tag byte and hands on to
 * string, array or map, the last two calling value again for their elements. A read that fails
 * gives nullopt all the way up, and the first reason stays in the Reader's error.
 */
#include "remote/MessagePack.h"

#include <QJsonArray>
#include <QJsonObject>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace orbelle::remote {
namespace {

// The outermost value is at depth 0, so a value at depth 32 is still read and one at 33 is
// refused. This bounds how far the input can drive the reader's recursion.
constexpr int kDeepest = 32;

void putBig(QByteArray& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.append(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The size picks the form: a text of 5 bytes gets a5, one of 200 gets d9 c8, one of 300 gets da 01
// 2c. Arrays and objects have no 8-bit form, so an array of 20 goes straight to dc 00 14.
void putLength(QByteArray& out, uint32_t n, uint8_t fix, uint8_t fixMost, uint8_t first) {
  // `first` is the 8-bit form's tag where there is one, else the 16-bit's.
  if (n <= fixMost) {
    out.append(static_cast<char>(fix | n));
  } else if (first == 0xd9 && n <= 0xff) {
    out.append(static_cast<char>(0xd9));
    putBig(out, n, 1);
  } else if (n <= 0xffff) {
    out.append(static_cast<char>(first == 0xd9 ? 0xda : first));
    putBig(out, n, 2);
  } else {
    out.append(static_cast<char>(first == 0xd9 ? 0xdb : first + 1));
    putBig(out, n, 4);
  }
}

void putString(QByteArray& out, const QString& s) {
  const QByteArray utf8 = s.toUtf8();
  // The length counts UTF-8 bytes, not the UTF-16 units of the QString, because the reader moves
  // on by bytes.
  putLength(out, static_cast<uint32_t>(utf8.size()), 0xa0, 31, 0xd9);
  out.append(utf8);
}

void put(QByteArray& out, const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined: out.append(static_cast<char>(0xc0)); return;
    case QJsonValue::Bool: out.append(static_cast<char>(v.toBool() ? 0xc3 : 0xc2)); return;
    case QJsonValue::String: putString(out, v.toString()); return;
    case QJsonValue::Double: {
      const double d = v.toDouble();
      // Whole numbers under 9.0e15 in size, which lies below 2^53, are exact in a double and go
      // out as integers. Fractions, larger values, infinities and NaN fall through to the 8-byte
      // float form.
      if (std::trunc(d) == d && std::fabs(d) < 9.0e15) {
        const auto i = static_cast<int64_t>(d);
        if (i >= 0 && i <= 127) {
          out.append(static_cast<char>(i));
        } else if (i < 0 && i >= -32) {
          out.append(static_cast<char>(static_cast<int8_t>(i)));
        } else if (i >= 0) {
          out.append(static_cast<char>(0xcf));
          putBig(out, static_cast<uint64_t>(i), 8);
        } else {
          out.append(static_cast<char>(0xd3));
          putBig(out, static_cast<uint64_t>(i), 8);
        }
        return;
      }
      out.append(static_cast<char>(0xcb));
      putBig(out, std::bit_cast<uint64_t>(d), 8);
      return;
    }
    case QJsonValue::Array: {
      const QJsonArray a = v.toArray();
      putLength(out, static_cast<uint32_t>(a.size()), 0x90, 15, 0xdc);
      for (const QJsonValue& e : a) put(out, e);
      return;
    }
    case QJsonValue::Object: {
      const QJsonObject o = v.toObject();
      putLength(out, static_cast<uint32_t>(o.size()), 0x80, 15, 0xde);
      for (auto it = o.begin(); it != o.end(); ++it) {
        putString(out, it.key());
        put(out, it.value());
      }
      return;
    }
  }
}

class Reader {
 public:
  // Keeps raw pointers into `bytes`, so the array must outlive the Reader and stay unchanged
  // meanwhile.
  explicit Reader(const QByteArray& bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.constData())), end_(p_ + bytes.size()) {}

  std::optional<QJsonValue> value(int depth) {
    if (depth > kDeepest) return fail("nested too deep");
    uint8_t tag = 0;
    if (!take(tag)) return std::nullopt;
    if (tag <= 0x7f) return QJsonValue(static_cast<double>(tag));
    if (tag >= 0xe0) return QJsonValue(static_cast<double>(static_cast<int8_t>(tag)));
    if ((tag & 0xf0) == 0x80) return map(tag & 0x0f, depth);
    if ((tag & 0xf0) == 0x90) return array(tag & 0x0f, depth);
    if ((tag & 0xe0) == 0xa0) return string(tag & 0x1f);
    uint64_t n = 0;
    switch (tag) {
      case 0xc0: return QJsonValue(QJsonValue::Null);
      case 0xc2: return QJsonValue(false);
      case 0xc3: return QJsonValue(true);
      case 0xca: {
        if (!big(n, 4)) return std::nullopt;
        return QJsonValue(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(n))));
      }
      case 0xcb:
        if (!big(n, 8)) return std::nullopt;
        return QJsonValue(std::bit_cast<double>(n));
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        if (!big(n, 1 << (tag - 0xcc))) return std::nullopt;
        return QJsonValue(static_cast<double>(n));
      }
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const int bytes = 1 << (tag - 0xd0);
        if (!big(n, bytes)) return std::nullopt;
        // Sign-extended from its width.
        const int shift = 64 - 8 * bytes;
        // The byte fe under tag d0 gives n = 254 and a shift of 56; moved to the top and shifted
        // back down with its sign, it becomes -2.
        const int64_t i = static_cast<int64_t>(n << shift) >> shift;
        return QJsonValue(static_cast<double>(i));
      }
      case 0xd9:
      case 0xda:
      case 0xdb:
        if (!big(n, 1 << (tag - 0xd9))) return std::nullopt;
        return string(n);
      case 0xdc:
      case 0xdd:
        if (!big(n, tag == 0xdc ? 2 : 4)) return std::nullopt;
        return array(n, depth);
      case 0xde:
      case 0xdf:
        if (!big(n, tag == 0xde ? 2 : 4)) return std::nullopt;
        return map(n, depth);
      default: return fail("a type JSON cannot hold");
    }
  }

  bool atEnd() const { return p_ == end_; }
  QString error;

 private:
  std::nullopt_t fail(const char* why) {
    if (error.isEmpty()) error = QString::fromLatin1(why);
    return std::nullopt;
  }
  bool take(uint8_t& b) {
    if (p_ == end_) return fail("cut short"), false;
    b = *p_++;
    return true;
  }
  bool big(uint64_t& n, int bytes) {
    if (end_ - p_ < bytes) return fail("cut short"), false;
    n = 0;
    // The highest byte comes first: 01 2c gives 1 * 256 + 44 = 300.
    for (int i = 0; i < bytes; ++i) n = (n << 8) | *p_++;
    return true;
  }
  std::optional<QJsonValue> string(uint64_t n) {
    if (static_cast<uint64_t>(end_ - p_) < n) return fail("cut short");
    const QString s =
        QString::fromUtf8(reinterpret_cast<const char*>(p_), static_cast<qsizetype>(n));
    p_ += n;
    return QJsonValue(s);
  }
  // Each element takes a byte at least: a count beyond the bytes left is
  // refused before anything is made for it.
  std::optional<QJsonValue> array(uint64_t n, int depth) {
    if (static_cast<uint64_t>(end_ - p_) < n) return fail("cut short");
    QJsonArray a;
    for (uint64_t i = 0; i < n; ++i) {
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      a.append(*v);
    }
    return QJsonValue(a);
  }
  std::optional<QJsonValue> map(uint64_t n, int depth) {
    // Each pair needs at least one byte for its key and one for its value, hence twice n. The
    // count comes from at most 32 bits, so 2 * n cannot overflow.
    if (static_cast<uint64_t>(end_ - p_) < 2 * n) return fail("cut short");
    QJsonObject o;
    for (uint64_t i = 0; i < n; ++i) {
      auto k = value(depth + 1);
      if (!k) return std::nullopt;
      if (!k->isString()) return fail("a key that is not a text");
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      // When a key occurs twice the later value stays, as insert replaces the earlier one.
      o.insert(k->toString(), *v);
    }
    return QJsonValue(o);
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

QByteArray toMessagePack(const QJsonValue& value) {
  QByteArray out;
  put(out, value);
  return out;
}

std::optional<QJsonValue> fromMessagePack(const QByteArray& bytes, QString* error) {
  Reader r(bytes);
  auto v = r.value(0);
  // One value must use up all the bytes: 01 02 reads as 1 and is then refused because of the 02.
  if (v && !r.atEnd()) {
    r.error = QStringLiteral("bytes after the value");
    v.reset();
  }
  // `*error` is written only on failure, so a text the caller already had there survives a
  // success; a null pointer asks for no reason.
  if (!v && error) *error = r.error;
  return v;
}

}  // namespace orbelle::remote
