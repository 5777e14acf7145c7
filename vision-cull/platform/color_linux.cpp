/*
 * Converts pixels between colour spaces with Little CMS and builds the export profiles as bytes,
 * which convert_to_profile can take as its target. The two conversions fail differently:
 * convert_rgb8_to_srgb hands back its input, while convert_to_profile returns an empty matrix the
 * caller has to check for. Profile handles are owned by whoever opened them and are closed as soon
 * as the transform or the bytes are made.
 */
#include <lcms2.h>

#include <opencv2/core.hpp>
#include <vector>

#include "vision-cull/platform/color.hpp"

namespace tavo::vision_cull {

cv::Mat convert_rgb8_to_srgb(const cv::Mat& rgb, const std::vector<std::uint8_t>& icc) {
    if (icc.empty() || rgb.empty() || rgb.type() != CV_8UC3) return rgb;
    cmsHPROFILE source =
        cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    if (source == nullptr) return rgb;
    if (cmsGetColorSpace(source) != cmsSigRgbData) {
        cmsCloseProfile(source);
        return rgb;
    }
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform =
        cmsCreateTransform(source, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    // A transform does not need its profiles once it is made. Closing them before the null check
    // covers the failing path too.
    cmsCloseProfile(source);
    cmsCloseProfile(srgb);
    if (transform == nullptr) return rgb;
    cv::Mat src = rgb.isContinuous() ? rgb : rgb.clone();
    cv::Mat out(src.rows, src.cols, CV_8UC3);
    // Little CMS counts pixels here, not bytes, and going by row pointers steps over any padding
    // between rows.
    for (int r = 0; r < src.rows; ++r) {
        cmsDoTransform(transform, src.ptr(r), out.ptr(r), static_cast<cmsUInt32Number>(src.cols));
    }
    cmsDeleteTransform(transform);
    return out;
}

}  // namespace tavo::vision_cull

namespace tavo::vision_cull {

namespace {

cmsHPROFILE build_rgb_profile(const cmsCIExyY& white, const cmsCIExyYTRIPLE& primaries,
                              const cmsFloat64Number* curve_params, int curve_type,
                              const char* description) {
    // Type 4 takes g, a, b, c, d and gives (a * x + b)^g from d upwards and c * x below. With the
    // sRGB numbers both branches give about 0.00313 at d = 0.04045, so the curve has no jump.
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, curve_type, curve_params);
    if (curve == nullptr) return nullptr;
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    // The profile keeps its own copy. The three entries are one curve, so it is freed once.
    cmsFreeToneCurve(curve);
    if (profile == nullptr) return nullptr;
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    // The description is optional: without it the profile is still returned.
    if (mlu != nullptr) {
        cmsMLUsetASCII(mlu, "en", "US", description);
        cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
        cmsMLUfree(mlu);
    }
    return profile;
}

cmsHPROFILE open_profile(OutputProfile which) {
    const cmsCIExyY d65{0.3127, 0.3290, 1.0};
    // The sRGB transfer curve: gamma 2.4 with a linear toe.
    const cmsFloat64Number srgb_curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    switch (which) {
        case OutputProfile::Srgb:
            return cmsCreate_sRGBProfile();
        case OutputProfile::DisplayP3: {
            const cmsCIExyYTRIPLE p3{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
            return build_rgb_profile(d65, p3, srgb_curve, 4, "Display P3");
        }
        case OutputProfile::AdobeRgb1998: {
            const cmsCIExyYTRIPLE adobe{
                {0.640, 0.330, 1.0}, {0.210, 0.710, 1.0}, {0.150, 0.060, 1.0}};
            // Type 1 is a pure power curve with one parameter, here 2.19921875.
            const cmsFloat64Number gamma[1] = {563.0 / 256.0};
            return build_rgb_profile(d65, adobe, gamma, 1, "Adobe RGB (1998)");
        }
        case OutputProfile::ProPhotoRgb: {
            const cmsCIExyY d50{0.3457, 0.3585, 1.0};
            const cmsCIExyYTRIPLE romm{
                {0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};
            // Gamma 1.8 with a linear segment of slope 16 below 1/512 of full scale.
            const cmsFloat64Number curve[5] = {1.8, 1.0, 0.0, 1.0 / 16.0, 16.0 / 512.0};
            return build_rgb_profile(d50, romm, curve, 4, "ProPhoto RGB");
        }
    }
    return nullptr;
}

cmsHPROFILE open_profile_bytes(const std::vector<std::uint8_t>& icc) {
    if (icc.empty()) return cmsCreate_sRGBProfile();
    cmsHPROFILE p = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    // A profile that is not RGB would not match the three-channel pixel formats, so it counts as
    // unreadable; it is closed here because the caller gets no handle.
    if (p != nullptr && cmsGetColorSpace(p) != cmsSigRgbData) {
        cmsCloseProfile(p);
        return nullptr;
    }
    return p;
}

}  // namespace

std::vector<std::uint8_t> output_profile_bytes(OutputProfile which) {
    cmsHPROFILE profile = open_profile(which);
    if (profile == nullptr) return {};
    cmsUInt32Number size = 0;
    std::vector<std::uint8_t> bytes;
    // The first call, without a buffer, just reports the size; the second fills the bytes. A
    // failure leaves them empty.
    if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    cmsCloseProfile(profile);
    return bytes;
}

cv::Mat convert_to_profile(const cv::Mat& pixels, const std::vector<std::uint8_t>& source_icc,
                           const std::vector<std::uint8_t>& target_icc, int depth) {
    if (pixels.empty() || (pixels.channels() != 3 && pixels.channels() != 4)) return {};
    if (depth != CV_8U && depth != CV_16U) return {};
    // Flatten to float RGB over black, the layout every source depth shares.
    cv::Mat rgb;
    // Brings each depth to 0..1: 255 in 8 bits and 65535 in 16 bits both become 1.0, and floats
    // keep their values.
    double unit = pixels.depth() == CV_8U ? 255.0 : pixels.depth() == CV_16U ? 65535.0 : 1.0;
    pixels.convertTo(rgb, CV_MAKETYPE(CV_32F, pixels.channels()), 1.0 / unit);
    if (rgb.channels() == 4) {
        std::vector<cv::Mat> planes;
        cv::split(rgb, planes);
        // Alpha is applied to the source's encoded values, before the conversion: 0.8 under alpha
        // 0.5 enters the transform as 0.4.
        for (int c = 0; c < 3; ++c) planes[c] = planes[c].mul(planes[3]);
        planes.pop_back();
        cv::merge(planes, rgb);
    }
    cmsHPROFILE source = open_profile_bytes(source_icc);
    cmsHPROFILE target = open_profile_bytes(target_icc);
    // Stays null when either profile failed to open, so one check after the closing calls covers
    // every failure.
    cmsHTRANSFORM transform = nullptr;
    if (source != nullptr && target != nullptr) {
        transform = cmsCreateTransform(source, TYPE_RGB_FLT, target,
                                       depth == CV_8U ? TYPE_RGB_8 : TYPE_RGB_16,
                                       INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    }
    if (source != nullptr) cmsCloseProfile(source);
    if (target != nullptr) cmsCloseProfile(target);
    if (transform == nullptr) return {};
    // The component size has to match the output format given to the transform; 16-bit output in
    // an 8-bit matrix would run past the row.
    cv::Mat out(rgb.rows, rgb.cols, CV_MAKETYPE(depth, 3));
    for (int r = 0; r < rgb.rows; ++r) {
        cmsDoTransform(transform, rgb.ptr(r), out.ptr(r), static_cast<cmsUInt32Number>(rgb.cols));
    }
    cmsDeleteTransform(transform);
    return out;
}

}  // namespace tavo::vision_cull
