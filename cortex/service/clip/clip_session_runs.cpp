/*
 * Runs ONNX sessions and turns their outputs into embeddings. A text or vision encoder goes
 * straight through run_session, while the multimodal path first takes its session from the
 * engine's slot and builds run options. Both paths end in check_embedding_rows, and a failure at
 * any step returns as an error value before the next one starts.
 */
#include "service/clip/clip_session_runs.h"

namespace orvane::cortex::service::clip {

base::Result<SessionOutputs> run_session(Ort::Session& session, const Ort::RunOptions& options,
                                         std::span<const char* const> input_names,
                                         std::span<Ort::Value> inputs,
                                         std::span<const char* const> output_names,
                                         std::string_view failure_context) {
  return ort::guard_ort_step(failure_context, [&] {
    SessionOutputs outputs;
    // Only inputs.size() is passed for the input side, so input_names must hold as many entries,
    // in the same order as the tensors.
    outputs.values = session.Run(options, input_names.data(), inputs.data(), inputs.size(),
                                 output_names.data(), output_names.size());
    // Copied into owned strings, so the result stays searchable by name after the caller's pointer
    // array is gone.
    outputs.names.assign(output_names.begin(), output_names.end());
    return outputs;
  });
}

base::Result<std::vector<embedding::Embedding>> run_encoder(EncoderSession& session,
                                                            Ort::Value& input,
                                                            std::string_view failure_context,
                                                            const EmbeddingLayout& layout,
                                                            std::size_t n, std::string_view kind) {
  // These pointers borrow the session's own strings, which must stay unchanged until the run
  // returns.
  const char* input_names[] = {session.input_name.c_str()};
  const char* output_names[] = {session.output_name.c_str()};
  auto outputs = run_session(session.session, Ort::RunOptions{nullptr}, input_names,
                             std::span(&input, 1), output_names, failure_context);
  if (!outputs) return std::move(outputs).error();
  return check_embedding_rows(layout, *outputs, session.output_name, n, kind);
}

base::Result<SessionOutputs> run_multimodal_session(MultimodalSession& session,
                                                    std::span<Ort::Value> inputs,
                                                    const char* output_name,
                                                    std::string_view failure_context) {
  // Creating real run options can throw, so it is guarded like the run itself; the encoder path
  // passes a null options object and needs no such step.
  auto options = ort::guard_ort_step("failed to build multimodal run options",
                                     [] { return Ort::RunOptions(); });
  if (!options) return std::move(options).error();
  // Names are paired with tensors by position: inputs[0] must be the ids and inputs[1] the pixels.
  const char* input_names[] = {kMultimodalIdsInput, kMultimodalPixelsInput};
  const char* output_names[] = {output_name};
  return run_session(session.session, *options, input_names, inputs, output_names, failure_context);
}

base::Result<std::vector<embedding::Embedding>> run_multimodal(
    ClipEngineRecord& engine, std::span<Ort::Value> inputs, const char* output_name,
    std::string_view failure_context, std::size_t n, std::string_view kind) {
  if (!engine.multimodal_slot) return base::make_error("multimodal session is not initialized");
  return engine.multimodal_slot->with_session(
      [&](MultimodalSession& session) -> base::Result<std::vector<embedding::Embedding>> {
        auto outputs = run_multimodal_session(session, inputs, output_name, failure_context);
        if (!outputs) return std::move(outputs).error();
        // The rows are copied into plain float vectors inside the callback, so no ONNX value
        // leaves it.
        return check_embedding_rows(engine.layout(), *outputs, output_name, n, kind);
      });
}

}  // namespace orvane::cortex::service::clip
