/*
 * Interprets a small subset of pickle opcodes to list the tensors of a PyTorch state dict, without
 * importing or calling anything the input names. The reader's loop pushes values on a stack, keeps
 * mark positions beside it and shares values through a memo. Globals are checked against an allow
 * list and stay plain names until a reduce turns them into an empty dict or a tensor description.
 * The result says where each tensor's data lies and how it is laid out; the data itself is not
 * read here. Malformed or unsupported input ends in PickleError.
 */
#include "tavrin/embeddings/pickle.h"

#include <cstring>
#include <memory>
#include <optional>
#include <variant>

namespace tavrin::embeddings::pickle {

namespace {

// Values are held by shared pointer so that the stack, the memo and containers can refer to one
// object, as Python references do.
struct Value;
using ValuePtr = std::shared_ptr<Value>;

// Only a pair of names: nothing is looked up or loaded for it.
struct Global {
  std::string module;
  std::string name;
};
struct Storage {
  std::string type;
  std::string key;
};
// Describes a strided view into a storage. The shape and stride have equal length, which reduce
// checks before building one.
struct Tensor {
  Storage storage;
  std::int64_t offset;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> stride;
};
struct None {};
struct Tuple {
  std::vector<ValuePtr> items;
};
struct List {
  std::vector<ValuePtr> items;
};
// Pairs stay in the order they arrive, with no lookup by key.
struct Dict {
  std::vector<std::pair<ValuePtr, ValuePtr>> items;
};

struct Value {
  std::variant<None, bool, std::int64_t, double, std::string, Tuple, List, Dict, Global, Storage, Tensor> v;
};

template <class T>
ValuePtr make(T x) {
  return std::make_shared<Value>(Value{std::move(x)});
}

// Caps the stack and also the memo index, so that a four-byte index cannot make the memo grow to
// billions of entries.
constexpr std::size_t MAX_STACK = 1 << 20;

// The names the reader knows. Everything else is refused.
bool is_storage_type(const Global& g) {
  // Checked both when a global is loaded and when a persistent id names its storage type.
  static const char* const TYPES[] = {"FloatStorage", "HalfStorage", "BFloat16Storage", "LongStorage",
                                      "IntStorage", "DoubleStorage", "ByteStorage", "BoolStorage"};
  if (g.module != "torch") return false;
  for (const char* t : TYPES) {
    if (g.name == t) return true;
  }
  return false;
}
bool is_allowed_global(const Global& g) {
  return (g.module == "collections" && g.name == "OrderedDict") ||
         (g.module == "torch._utils" && (g.name == "_rebuild_tensor_v2" || g.name == "_rebuild_parameter")) ||
         is_storage_type(g);
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : in_(bytes) {}

  ValuePtr run() {
    while (true) {
      const std::uint8_t op = byte();
      switch (op) {
        // The protocol number is read and ignored; what counts is whether each opcode is known.
        case 0x80: byte(); break;             // PROTO
        // The frame length can be skipped because the framed opcodes simply follow in the input.
        case 0x95: take(8); break;            // FRAME
        case '.': return pop();               // STOP
        // A mark records the stack height instead of occupying a slot. With three values on the
        // stack it stores 3, and pop_mark later takes everything from index 3 up.
        case '(': marks_.push_back(stack_.size()); break;
        case '}': push(make(Dict{})); break;
        case ']': push(make(List{})); break;
        case ')': push(make(Tuple{})); break;
        case 't': push(make(Tuple{pop_mark()})); break;
        case 0x85: push_tuple(1); break;
        case 0x86: push_tuple(2); break;
        case 0x87: push_tuple(3); break;
        case 'l': push(make(List{pop_mark()})); break;
        case 'd': {
          auto items = pop_mark();
          if (items.size() % 2 != 0) fail("odd number of items for a dict");
          Dict dict;
          for (std::size_t i = 0; i < items.size(); i += 2) dict.items.emplace_back(items[i], items[i + 1]);
          push(make(std::move(dict)));
          break;
        }
        // The item has to come off first, since the list lies beneath it and is changed in place.
        case 'a': {
          auto item = pop();
          as<List>(top(), "append to").items.push_back(item);
          break;
        }
        case 'e': {
          // The list sits below the mark, so it becomes the top only once the marked items are
          // gone.
          auto items = pop_mark();
          auto& list = as<List>(top(), "append to");
          list.items.insert(list.items.end(), items.begin(), items.end());
          break;
        }
        case 's': {
          auto value = pop();
          auto key = pop();
          as<Dict>(top(), "set an item of").items.emplace_back(key, value);
          break;
        }
        case 'u': {
          auto items = pop_mark();
          if (items.size() % 2 != 0) fail("odd number of items for a dict");
          auto& dict = as<Dict>(top(), "set items of");
          for (std::size_t i = 0; i < items.size(); i += 2) dict.items.emplace_back(items[i], items[i + 1]);
          break;
        }
        // The cast through int32 restores the sign: four 0xff bytes read as 4294967295 and become
        // -1. The one- and two-byte forms below are unsigned.
        case 'J': push(make(static_cast<std::int64_t>(static_cast<std::int32_t>(le(4))))); break;
        case 'K': push(make(static_cast<std::int64_t>(le(1)))); break;
        case 'M': push(make(static_cast<std::int64_t>(le(2)))); break;
        case 0x8a: push(make(long1(byte()))); break;
        case 'I': push_int_line(); break;
        // Floats are stored big-endian, unlike the integers. Building the bits by shifting makes
        // the result independent of the host's byte order.
        case 'G': {
          std::uint64_t bits = 0;
          for (char c : take(8)) bits = (bits << 8) | static_cast<std::uint8_t>(c);
          double d;
          std::memcpy(&d, &bits, 8);
          push(make(d));
          break;
        }
        case 'N': push(make(None{})); break;
        case 0x88: push(make(true)); break;
        case 0x89: push(make(false)); break;
        // Text and byte strings of every length form end up as the same string type, with no check
        // of their encoding.
        case 'X': push(make(std::string(take(le(4))))); break;
        case 0x8c: push(make(std::string(take(byte())))); break;
        case 0x8d: push(make(std::string(take(le(8))))); break;
        case 'T': push(make(std::string(take(le(4))))); break;
        case 'U': push(make(std::string(take(byte())))); break;
        case 'B': push(make(std::string(take(le(4))))); break;
        case 'C': push(make(std::string(take(byte())))); break;
        case 0x8e: push(make(std::string(take(le(8))))); break;
        case 'q': memo_put(le(1)); break;
        case 'r': memo_put(le(4)); break;
        // This opcode carries no index and takes the next free slot.
        case 0x94: memo_put(memo_.size()); break;
        case 'p': memo_put(parse_index(line())); break;
        case 'h': push(memo_get(le(1))); break;
        case 'j': push(memo_get(le(4))); break;
        case 'g': push(memo_get(parse_index(line()))); break;
        case '0': pop(); break;
        case '1': pop_mark(); break;
        case '2': push(top()); break;
        case 'c': {
          Global g;
          g.module = std::string(line());
          g.name = std::string(line());
          push(global(std::move(g)));
          break;
        }
        // The name was pushed after the module, so it comes off first.
        case 0x93: {
          auto name = pop();
          auto module = pop();
          push(global(Global{as<std::string>(module, "name a module with"), as<std::string>(name, "name with")}));
          break;
        }
        case 'Q': push(persistent(pop())); break;
        case 'R': {
          auto args = pop();
          auto callable = pop();
          push(reduce(callable, args));
          break;
        }
        // Only the state is removed; the object it belongs to stays on the stack unchanged.
        case 'b': {
          pop();  // the state of an ordered dict (its `_metadata`) or of a tensor: not needed
          if (!std::holds_alternative<Dict>(top()->v) && !std::holds_alternative<Tensor>(top()->v)) {
            fail("BUILD is only accepted on a dict or a tensor");
          }
          break;
        }
        // An unknown opcode cannot be skipped, because the length of its argument is unknown too.
        default: {
          char hex[8];
          std::snprintf(hex, sizeof hex, "0x%02x", op);
          fail(std::string("opcode ") + hex + " is not allowed in a weights file");
        }
      }
    }
  }

 private:
  [[noreturn]] void fail(const std::string& why) const { throw PickleError("state dict pickle: " + why); }

  std::uint8_t byte() {
    if (pos_ >= in_.size()) fail("truncated input");
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  std::string_view take(std::uint64_t n) {
    // Comparing with the bytes left avoids adding n to pos_, which could wrap for an eight-byte
    // length. pos_ never exceeds the input size, so the subtraction cannot wrap.
    if (n > in_.size() - pos_) fail("truncated input");
    auto s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // Little-endian, for n up to 8: the bytes 01 02 give 0x0201, which is 513.
  std::uint64_t le(int n) {
    std::uint64_t v = 0;
    auto bytes = take(n);
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[i]);
    return v;
  }
  std::int64_t long1(std::uint8_t n) {
    if (n > 8) fail("integer too large");
    if (n == 0) return 0;
    std::uint64_t v = le(n);
    // Extends the sign of a short two's complement number: the single byte 0x80 has bit 7 set, so
    // the upper bits are filled and the result is -128. Eight bytes need no filling, and a shift
    // by 64 would be undefined.
    if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~std::uint64_t{0} << (8 * n);
    return static_cast<std::int64_t>(v);
  }
  // Reads the argument of a text opcode; the newline is consumed but not returned.
  std::string_view line() {
    const auto end = in_.find('\n', pos_);
    if (end == std::string_view::npos) fail("truncated input");
    auto s = in_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return s;
  }
  std::size_t parse_index(std::string_view s) {
    std::size_t v = 0;
    // Nine digits stay below one billion, so the sum cannot overflow; the memo functions check the
    // range.
    if (s.empty() || s.size() > 9) fail("bad memo index");
    for (char c : s) {
      if (c < '0' || c > '9') fail("bad memo index");
      v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    return v;
  }
  void push_int_line() {
    const auto s = line();
    // The text protocol writes booleans as "00" and "01", which are distinct from the integers "0"
    // and "1".
    if (s == "00") return push(make(false));
    if (s == "01") return push(make(true));
    std::int64_t v = 0;
    bool neg = false;
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) neg = s[i++] == '-';
    // At most 18 digits fit a signed 64-bit integer without an overflow check. A lone sign or an
    // empty line fails here.
    if (i >= s.size() || s.size() - i > 18) fail("bad integer");
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') fail("bad integer");
      v = v * 10 + (s[i] - '0');
    }
    push(make(neg ? -v : v));
  }

  void push(ValuePtr v) {
    if (stack_.size() >= MAX_STACK) fail("stack too deep");
    stack_.push_back(std::move(v));
  }
  ValuePtr pop() {
    // Popping stops at the latest mark. This keeps each stored mark within the stack, which
    // pop_mark relies on when it forms its iterators.
    if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) fail("stack underflow");
    auto v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }
  const ValuePtr& top() {
    if (stack_.empty()) fail("stack underflow");
    return stack_.back();
  }
  std::vector<ValuePtr> pop_mark() {
    if (marks_.empty()) fail("no mark");
    const std::size_t at = marks_.back();
    marks_.pop_back();
    std::vector<ValuePtr> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(at)),
                                std::make_move_iterator(stack_.end()));
    // The moved pointers above the mark are null by now, and this drops their slots.
    stack_.resize(at);
    return items;
  }
  void push_tuple(std::size_t n) {
    Tuple t;
    t.items.resize(n);
    // The last item is on top, so the tuple is filled from the back.
    for (std::size_t i = n; i-- > 0;) t.items[i] = pop();
    push(make(std::move(t)));
  }
  void memo_put(std::uint64_t index) {
    if (index > MAX_STACK) fail("memo index too large");
    // Growing past the end leaves null slots, which memo_get refuses as unknown.
    if (memo_.size() <= index) memo_.resize(index + 1);
    // Copies the pointer, not the value: a dict stored while empty and filled later is seen filled
    // by later reads.
    memo_[index] = top();
  }
  ValuePtr memo_get(std::uint64_t index) {
    if (index >= memo_.size() || !memo_[index]) fail("unknown memo index");
    return memo_[index];
  }

  // The reference points into the value, so the caller must keep the pointer alive while using it.
  template <class T>
  T& as(const ValuePtr& v, const char* what) {
    if (auto* p = std::get_if<T>(&v->v)) return *p;
    fail(std::string("unexpected value to ") + what);
  }

  ValuePtr global(Global g) {
    if (!is_allowed_global(g)) {
      fail("the checkpoint asks for " + g.module + "." + g.name +
           ", which is not a tensor or a storage; it is refused");
    }
    return make(std::move(g));
  }

  // ('storage', <storage type>, key, location, numel)
  ValuePtr persistent(const ValuePtr& pid) {
    const auto& t = as<Tuple>(pid, "use as a persistent id");
    // Only the first three fields are used; location and element count are ignored.
    if (t.items.size() < 3 || as<std::string>(t.items[0], "use as a persistent id") != "storage") {
      fail("unsupported persistent id");
    }
    const auto& type = as<Global>(t.items[1], "use as a storage type");
    if (!is_storage_type(type)) fail("unsupported storage type " + type.module + "." + type.name);
    return make(Storage{type.name, as<std::string>(t.items[2], "use as a storage key")});
  }

  std::vector<std::int64_t> ints(const ValuePtr& v) {
    std::vector<std::int64_t> out;
    for (const auto& item : as<Tuple>(v, "use as a shape").items) out.push_back(as<std::int64_t>(item, "use as a dimension"));
    return out;
  }

  // Stands in for a Python call: each accepted name has a fixed result built here.
  ValuePtr reduce(const ValuePtr& callable, const ValuePtr& args_value) {
    const auto& g = as<Global>(callable, "call");
    const auto& args = as<Tuple>(args_value, "call with").items;
    if (g.module == "collections" && g.name == "OrderedDict") {
      if (!args.empty()) fail("an ordered dict with arguments is not supported");
      return make(Dict{});
    }
    // The module needs no second check, because Global values come only from global(), which
    // admits this name from torch._utils alone.
    if (g.name == "_rebuild_tensor_v2") {
      // Fields after the stride are ignored.
      if (args.size() < 4) fail("tensor with too few fields");
      Tensor t{as<Storage>(args[0], "rebuild a tensor from"), as<std::int64_t>(args[1], "use as an offset"),
               ints(args[2]), ints(args[3])};
      if (t.shape.size() != t.stride.size()) fail("tensor shape and stride differ in length");
      return make(std::move(t));
    }
    if (g.name == "_rebuild_parameter") {
      if (args.empty()) fail("parameter without data");
      // Called for its type check; the parameter is then the same object as its tensor.
      as<Tensor>(args[0], "use as a parameter");
      return args[0];
    }
    // Storage types end up here: they may be named in a persistent id but not called.
    fail("the checkpoint calls " + g.module + "." + g.name + ", which is refused");
  }

  // A view, so the input bytes must outlive the reader.
  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<ValuePtr> stack_;
  std::vector<std::size_t> marks_;
  std::vector<ValuePtr> memo_;
};

}  // namespace

std::vector<TensorRecord> read_state_dict(std::string_view bytes) {
  Reader reader(bytes);
  const ValuePtr root = reader.run();
  // Plain and ordered dicts both arrive as Dict, so either can be the root.
  const auto* dict = std::get_if<Dict>(&root->v);
  if (dict == nullptr) throw PickleError("state dict pickle: the checkpoint does not hold a state dict");
  std::vector<TensorRecord> out;
  for (const auto& [key, value] : dict->items) {
    const auto* name = std::get_if<std::string>(&key->v);
    const auto* tensor = std::get_if<Tensor>(&value->v);
    // Entries that are not a named tensor are skipped, and nested dicts are not searched.
    if (name == nullptr || tensor == nullptr) continue;
    out.push_back({*name, tensor->storage.type, tensor->storage.key, tensor->offset, tensor->shape, tensor->stride});
  }
  return out;
}

}  // namespace tavrin::embeddings::pickle
