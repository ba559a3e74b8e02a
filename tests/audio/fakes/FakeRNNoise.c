/* A stand-in for the RNNoise library with its entry points and trivial bodies, built by the
   test build as librnnoise.so.0. A frame is "denoised" by halving every sample, so a test sees
   whether its audio went through the denoiser. Built without some entry points (OMIT_*) to
   show how the binding treats an incomplete library. */
#include <stdio.h>
#include <stdlib.h>

typedef struct DenoiseState { int frames; } DenoiseState;
typedef struct RNNModel { int unused; } RNNModel;

enum { kFrameSize = 480 };

int rnnoise_get_frame_size(void) { return kFrameSize; }

DenoiseState* rnnoise_create(RNNModel* model) {
    (void)model;
    return (DenoiseState*)calloc(1, sizeof(DenoiseState));
}

void rnnoise_destroy(DenoiseState* st) { free(st); }

float rnnoise_process_frame(DenoiseState* st, float* out, const float* in) {
    for (int i = 0; i < kFrameSize; ++i) out[i] = in[i] * 0.5f;
    st->frames++;
    return 0.5f;
}

RNNModel* rnnoise_model_from_file(FILE* f) {
    (void)f;
    return NULL;
}

#ifndef OMIT_MODEL_FROM_FILENAME
RNNModel* rnnoise_model_from_filename(const char* name) {
    (void)name;
    return NULL;
}
#endif

#ifndef OMIT_MODEL_FREE
void rnnoise_model_free(RNNModel* model) { free(model); }
#endif
