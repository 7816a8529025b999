#pragma once

#include <QString>

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

// libjpeg and libpng are loaded on first use, not linked: only the contact pictures of the cloud road
// need them, so that a phone or desktop sync never maps them. Their headers still give the types; the
// functions are called through the table below, filled once for the process's life (the libraries
// are never unloaded). Thread-safe.
namespace HMPictureLibraries {

// clang-format off
#define HM_JPEG_FUNCTIONS(X)                                                                              \
    X(jpeg_std_error) X(jpeg_CreateDecompress) X(jpeg_CreateCompress) X(jpeg_destroy_decompress)         \
    X(jpeg_destroy_compress) X(jpeg_mem_src) X(jpeg_mem_dest) X(jpeg_save_markers) X(jpeg_read_header)   \
    X(jpeg_start_decompress) X(jpeg_read_scanlines) X(jpeg_finish_decompress) X(jpeg_set_defaults)       \
    X(jpeg_set_quality) X(jpeg_start_compress) X(jpeg_write_marker) X(jpeg_write_icc_profile)           \
    X(jpeg_write_scanlines) X(jpeg_finish_compress)

#define HM_PNG_FUNCTIONS(X)                                                                               \
    X(png_create_read_struct) X(png_create_info_struct) X(png_destroy_read_struct) X(png_set_longjmp_fn) \
    X(png_longjmp) X(png_error) X(png_get_io_ptr) X(png_get_error_ptr) X(png_set_read_fn)                \
    X(png_read_info) X(png_read_update_info) X(png_read_image) X(png_read_end) X(png_get_text)           \
    X(png_get_pHYs) X(png_get_iCCP) X(png_get_PLTE) X(png_get_color_type) X(png_get_bit_depth)           \
    X(png_get_channels) X(png_get_rowbytes) X(png_get_image_width) X(png_get_image_height)               \
    X(png_set_expand) X(png_set_scale_16) X(png_set_strip_alpha) X(png_set_gray_to_rgb)                  \
    X(png_set_interlace_handling)
// clang-format on

#define HM_DECLARE_PICTURE_FUNCTION(name) decltype(&::name) name = nullptr;

// Each member bears the name of the library function it points to.
struct Functions
{
    HM_JPEG_FUNCTIONS(HM_DECLARE_PICTURE_FUNCTION)
    HM_PNG_FUNCTIONS(HM_DECLARE_PICTURE_FUNCTION)
};

#undef HM_DECLARE_PICTURE_FUNCTION

// The functions of both libraries, loaded the first time one asks; or nothing, with `problem` naming
// the library that could not be loaded (or the function it lacks); the loader's reason goes to the
// console. A failure is kept: later calls answer the same.
const Functions *load(QString &problem);

} // namespace HMPictureLibraries
