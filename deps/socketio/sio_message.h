#pragma once
// The values Socket.IO events carry: a tree of objects, arrays, texts, 64-bit integers,
// doubles, flags and nulls (binary data arrives as null; see sio_packet.h). Objects keep
// their members in byte order of the names (sio_map_t), which is also the order they are
// written in.
//
// Threads: a message is a plain value; share it between threads only once it is no longer
// changed. Ownership: messages are held by shared pointer (message::ptr).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sio {

class message;
using sio_map_t = std::map<std::string, std::shared_ptr<message>>;

class message {
 public:
  enum flag { flag_integer, flag_double, flag_string, flag_array, flag_object, flag_boolean, flag_null };
  using ptr = std::shared_ptr<message>;
  using list = std::vector<ptr>;

  virtual ~message() = default;
  flag get_flag() const { return flag_; }

  // Readers; each gives its kind's empty value on a message of another kind.
  virtual int64_t get_int() const { return 0; }
  virtual double get_double() const { return 0; }
  virtual const std::string& get_string() const;
  virtual bool get_bool() const { return false; }
  virtual const list& get_vector() const;
  virtual const sio_map_t& get_map() const;

 protected:
  explicit message(flag f) : flag_(f) {}

 private:
  flag flag_;
};

class int_message : public message {
 public:
  explicit int_message(int64_t v) : message(flag_integer), v_(v) {}
  static ptr create(int64_t v) { return std::make_shared<int_message>(v); }
  int64_t get_int() const override { return v_; }
  double get_double() const override { return static_cast<double>(v_); }

 private:
  int64_t v_;
};

class double_message : public message {
 public:
  explicit double_message(double v) : message(flag_double), v_(v) {}
  static ptr create(double v) { return std::make_shared<double_message>(v); }
  double get_double() const override { return v_; }

 private:
  double v_;
};

class string_message : public message {
 public:
  explicit string_message(std::string v) : message(flag_string), v_(std::move(v)) {}
  static ptr create(std::string v) { return std::make_shared<string_message>(std::move(v)); }
  const std::string& get_string() const override { return v_; }

 private:
  std::string v_;
};

class bool_message : public message {
 public:
  explicit bool_message(bool v) : message(flag_boolean), v_(v) {}
  static ptr create(bool v) { return std::make_shared<bool_message>(v); }
  bool get_bool() const override { return v_; }

 private:
  bool v_;
};

class null_message : public message {
 public:
  null_message() : message(flag_null) {}
  static ptr create() { return std::make_shared<null_message>(); }
};

class array_message : public message {
 public:
  array_message() : message(flag_array) {}
  static ptr create() { return std::make_shared<array_message>(); }
  const list& get_vector() const override { return v_; }
  list& get_vector() { return v_; }
  void push(ptr m) { v_.push_back(std::move(m)); }

 private:
  list v_;
};

class object_message : public message {
 public:
  object_message() : message(flag_object) {}
  static ptr create() { return std::make_shared<object_message>(); }
  const sio_map_t& get_map() const override { return v_; }
  sio_map_t& get_map() { return v_; }
  void insert(const std::string& key, ptr m) { v_[key] = std::move(m); }
  void insert(const std::string& key, std::string text) { v_[key] = string_message::create(std::move(text)); }

 private:
  sio_map_t v_;
};

}  // namespace sio
