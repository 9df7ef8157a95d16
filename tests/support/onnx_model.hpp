#pragma once
// Tiny ONNX models written byte by byte (protobuf wire format), for tests
// and benchmarks of the separation model's run: one float input "input" of
// shape [batch, 4, dim_f, dim_t] and one float output "output" of the same
// shape. Header-only so that benchmarks can use it too.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvl::test::onnx {

namespace wire {

inline void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
inline void key(std::string& out, int field, int type) { varint(out, (static_cast<std::uint64_t>(field) << 3) | type); }
inline void int_field(std::string& out, int field, std::int64_t v) {
  key(out, field, 0);
  varint(out, static_cast<std::uint64_t>(v));
}
inline void bytes_field(std::string& out, int field, const std::string& bytes) {
  key(out, field, 2);
  varint(out, bytes.size());
  out += bytes;
}
inline void float_field(std::string& out, int field, float v) {
  key(out, field, 5);
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

}  // namespace wire

// A tensor type with a symbolic ("batch") or fixed first dimension.
inline std::string value_info(const std::string& name, std::int64_t batch, std::int64_t dim_f, std::int64_t dim_t) {
  std::string shape;
  auto dim_value = [&](std::int64_t v) {
    std::string d;
    wire::int_field(d, 1, v);
    wire::bytes_field(shape, 1, d);
  };
  if (batch > 0) {
    dim_value(batch);
  } else {
    std::string d;
    wire::bytes_field(d, 2, "batch");
    wire::bytes_field(shape, 1, d);
  }
  dim_value(4);
  dim_value(dim_f);
  dim_value(dim_t);
  std::string tensor;
  wire::int_field(tensor, 1, 1);  // FLOAT
  wire::bytes_field(tensor, 2, shape);
  std::string type;
  wire::bytes_field(type, 1, tensor);
  std::string info;
  wire::bytes_field(info, 1, name);
  wire::bytes_field(info, 2, type);
  return info;
}

struct Node {
  std::string op;
  std::vector<std::string> inputs, outputs;
  std::vector<std::string> attributes;  // encoded AttributeProto messages
};

inline std::string ints_attribute(const std::string& name, const std::vector<std::int64_t>& values) {
  std::string a;
  wire::bytes_field(a, 1, name);
  for (auto v : values) wire::int_field(a, 8, v);
  wire::int_field(a, 20, 7);  // INTS
  return a;
}

// A float initializer of the given shape.
inline std::string initializer(const std::string& name, const std::vector<std::int64_t>& dims,
                               const std::vector<float>& values) {
  std::string t;
  for (auto d : dims) wire::int_field(t, 1, d);
  wire::int_field(t, 2, 1);  // FLOAT
  wire::bytes_field(t, 8, name);
  std::string raw(values.size() * 4, '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  wire::bytes_field(t, 9, raw);
  return t;
}

struct Graph {
  std::vector<Node> nodes;
  std::vector<std::string> initializers;
  std::int64_t batch = 0;  // 0: symbolic
  std::int64_t dim_f = 3072, dim_t = 256;
  std::int64_t out_dim_f = 0, out_dim_t = 0;  // 0: as the input
};

inline std::string model_bytes(const Graph& g) {
  std::string graph;
  for (const auto& n : g.nodes) {
    std::string node;
    for (const auto& i : n.inputs) wire::bytes_field(node, 1, i);
    for (const auto& o : n.outputs) wire::bytes_field(node, 2, o);
    wire::bytes_field(node, 4, n.op);
    for (const auto& a : n.attributes) wire::bytes_field(node, 5, a);
    wire::bytes_field(graph, 1, node);
  }
  wire::bytes_field(graph, 2, "separation_test");
  for (const auto& t : g.initializers) wire::bytes_field(graph, 5, t);
  wire::bytes_field(graph, 11, value_info("input", g.batch, g.dim_f, g.dim_t));
  wire::bytes_field(graph, 12, value_info("output", g.batch, g.out_dim_f ? g.out_dim_f : g.dim_f,
                                          g.out_dim_t ? g.out_dim_t : g.dim_t));
  std::string opset;
  wire::bytes_field(opset, 1, "");
  wire::int_field(opset, 2, 13);
  std::string model;
  wire::int_field(model, 1, 8);  // IR version
  wire::bytes_field(model, 2, "tovalin-tests");
  wire::bytes_field(model, 7, graph);
  wire::bytes_field(model, 8, opset);
  return model;
}

inline void write_model(const std::string& path, const Graph& g) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = model_bytes(g);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// output = input · factor (factor 1: the identity).
inline Graph scale_graph(float factor, std::int64_t batch = 0) {
  Graph g;
  g.batch = batch;
  g.initializers.push_back(initializer("factor", {}, {factor}));
  g.nodes.push_back(Node{"Mul", {"input", "factor"}, {"output"}, {}});
  return g;
}

// A stack of 3×3 convolutions 4 → width → … → width → 4 with small weights:
// a model with a real model's kind of cost per chunk.
inline Graph conv_graph(int width, int layers) {
  Graph g;
  std::string previous = "input";
  int in = 4;
  for (int l = 0; l <= layers; ++l) {
    const int out = l == layers ? 4 : width;
    const std::string w = "w" + std::to_string(l);
    std::vector<float> weights(static_cast<std::size_t>(out) * in * 9);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = (i % 7 == 0) ? 0.01f : 0.0f;
    g.initializers.push_back(initializer(w, {out, in, 3, 3}, weights));
    const std::string y = l == layers ? "output" : "h" + std::to_string(l);
    g.nodes.push_back(Node{"Conv", {previous, w}, {y}, {ints_attribute("pads", {1, 1, 1, 1})}});
    previous = y;
    in = out;
  }
  return g;
}

}  // namespace tvl::test::onnx
