#include <lcms2.h>

#include <opencv2/core.hpp>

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
    cmsCloseProfile(source);
    cmsCloseProfile(srgb);
    if (transform == nullptr) return rgb;
    cv::Mat src = rgb.isContinuous() ? rgb : rgb.clone();
    cv::Mat out(src.rows, src.cols, CV_8UC3);
    for (int r = 0; r < src.rows; ++r) {
        cmsDoTransform(transform, src.ptr(r), out.ptr(r), static_cast<cmsUInt32Number>(src.cols));
    }
    cmsDeleteTransform(transform);
    return out;
}

}  // namespace tavo::vision_cull
