/*
 * Lays a JSON configuration over the fields of DepthFromStereoOptions. bindDepthFromStereoOptions
 * builds the name tables of the enumerations, then three nested option groups, then the main group
 * that holds them, each entry being given the address of its field in the caller's options.
 * withTypedReadings walks that tree beside the configuration and converts members to the kind
 * their option expects, and setFromJson then stores the converted values. The tree is built anew
 * on each call, while the values stay in the caller's options.
 */
#include "passthrough/frontend/depth_from_stereo_option_tree.h"

#include <string>
#include <vector>

#include "core/config/enum_value.h"
#include "core/config/option.h"

namespace norvik {

namespace {

using kv::Json;
using kv::OptionEntry;
using kv::OptionGroup;
using kv::OptionType;
using kv::EnumValue::NameMap;

// Value 0 of six enumerations is written alike.
constexpr const char* kNone = "None";

// Shared description texts: kFixme for the numbers of the SGBM and BM groups, kRemoved for the
// three nested groups.
const char* const kFixme = "FIXME: document";
const char* const kRemoved = "String removed in Release";

// The options machinery reads a value of another kind as false, 0 or empty; a configuration reads
// it the way JSON values read themselves (1 is true, true is 1, "nan" is NaN). Each member is
// turned into the kind of its option first, so the machinery then stores that reading.
Json withTypedReadings(const OptionGroup& group, const Json& value) {
    // Ends the recursion too: where a group is due but the member holds 5, the 5 goes on
    // unchanged.
    if (!value.is_object()) return value;
    Json::object members;
    for (const auto& member : value.object_items()) {
        // Keys are looked up in this one group only. A key without an option is copied as it is,
        // so setFromJson still gets to see it.
        auto found = group.options.find(member.first);
        if (found == group.options.end()) {
            members.emplace(member.first, member.second);
            continue;
        }
        const kv::Option& option = found->second.option;
        switch (option.type) {
            case OptionType::Bool:
                // A configuration with 1 for useVisibilityMask has true in the copy.
                members.emplace(member.first, Json(member.second.bool_value()));
                break;
            case OptionType::Int:
                // A configuration may therefore write true for computeRightDepth: it is stored as
                // 1, and showDepths tests that field against 0.
                members.emplace(member.first, Json(member.second.int_value()));
                break;
            case OptionType::Float:
                members.emplace(member.first, Json(member.second.number_value()));
                break;
            case OptionType::Group:
                // A nested group is converted against its own options, so a key that occurs in two
                // groups takes its kind from the group it stands in.
                members.emplace(member.first, withTypedReadings(option.groupValue(), member.second));
                break;
            default:
                // Types without a case above, such as the text and JSON options, are copied as
                // written.
                members.emplace(member.first, member.second);
                break;
        }
    }
    // The result is a new value; the caller's configuration stays as parsed.
    return Json(std::move(members));
}

// E is deduced from the field, but NameMap is one type for all the enumerations, so the compiler
// does not notice a table paired with the wrong field.
template <typename E>
OptionEntry enumOption(const char* key, E* field, const NameMap& names, const char* description) {
    return kv::makeEnumOption(key, field, names, description);
}

}  // namespace

// o comes in holding defaults or, when the front end keeps its current options, those. The entries
// are built from addresses inside o, so o must stay in place until setFromJson is done.
void bindDepthFromStereoOptions(DepthFromStereoOptions& o, const Json& config) {
    using O = DepthFromStereoOptions;
    using S = HardwareFriendlyBilateralSolver;
    using R = ControllersRenderer;
    // The strings are the vocabulary of the configuration: changing one breaks the configurations
    // that use it, whereas an enumerator can be renamed without touching them.
    const NameMap initialDepth = {{kNone, O::InitialDepthNone},
                                  {"SGBMLeftMargin", O::InitialDepthSgbmLeftMargin},
                                  {"SGBM", O::InitialDepthSgbm},
                                  {"BM", O::InitialDepthBm}};
    // Names and enumerators differ in wording here: "SmallComponents" selects CleaningSmallRegions
    // and "PackedDisparity" selects CleaningPackedDecoder.
    const NameMap cleaning = {{kNone, O::CleaningNone},
                              {"SmallComponents", O::CleaningSmallRegions},
                              {"PackedDisparity", O::CleaningPackedDecoder},
                              {"HoleFilling", O::CleaningHoleFilling},
                              {"WLS", O::CleaningWls},
                              {"LeftRightCheck", O::CleaningLeftRightCheck},
                              {"WLSSecondBM", O::CleaningWlsSecondBm},
                              {"WLSCloseDepth", O::CleaningWlsCloseDepth},
                              {"WLSCloseDepthWhenSlow", O::CleaningWlsCloseDepthSlow}};
    // "RemoteMultiview" also makes processFrame convert both views to RGB images for the run.
    const NameMap filter = {{kNone, O::FilterNone},
                            {"FastBilateral", O::FilterFastBilateral},
                            {"HardwareFriendlyBilateral", O::FilterHardwareFriendlyBilateral},
                            {"PlanarBilateral", O::FilterPlanarBilateral},
                            {"RemoteMultiview", O::FilterRemoteMultiview}};
    // This table has no "None": a configuration can choose between three ways of warping, but not
    // name an off state.
    const NameMap warping = {{"CPUForwardWarp", O::WarpOnProcessor},
                             {"GPUMeshRender", O::WarpOnGpu},
                             {"DisparityShift", O::WarpByDisparity}};
    const NameMap rendering = {{kNone, R::RenderingNone},
                               {"GPUMeshes", R::RenderingGpuMeshes},
                               {"KeyPoints", R::RenderingKeyPoints},
                               {"PlanarPolygons", R::RenderingPlanarPolygons},
                               {"KeyPointsBothViews", R::RenderingKeyPointsBothViews}};
    const NameMap postProcessing = {{kNone, O::PostProcessingNone},
                                    {"Erode", O::PostProcessingErode},
                                    {"Gaussian", O::PostProcessingGaussian},
                                    {"Median", O::PostProcessingMedian}};
    // DilatedControllerNone is spelled "Never" in a configuration; "None" is not in this table.
    const NameMap dilated = {{"Never", O::DilatedControllerNone},
                             {"EveryRun", O::DilatedControllerEveryRun},
                             {"AtWarp", O::DilatedControllerAtWarp}};
    const NameMap splat = {{"Direct", S::SplatAndSliceDirect},
                           {"SparseMatrix", S::SplatAndSliceSparseMatrix},
                           {"Hashed", S::SplatAndSliceHashed}};
    // "Always" and "AlwaysLegacy" select two separate enumerators, so they remain distinguishable
    // after binding.
    const NameMap temporal = {{kNone, S::TemporalNone},
                              {"Always", S::TemporalAlwaysBlend},
                              {"WhileStill", S::TemporalBlendWhileStill},
                              {"AlwaysLegacy", S::TemporalAlwaysBlendToo}};
    // The off state is spelled "Off" here, unlike the tables that use kNone.
    const NameMap closeDepth = {{"Off", S::CloseDepthNone},
                                {"LabelCells", S::CloseDepthLabelCells},
                                {"MarkColumns", S::CloseDepthMarkColumns}};

    // Five keys, numDisparities, disp12MaxDiff, speckleWindowSize, speckleRange and
    // uniquenessRatio, occur in the BM group as well. The surrounding group decides the field:
    // numDisparities sets sgbmNumDisparities here and bmNumDisparities there.
    const OptionGroup sgbm(
        configkeys::kSgbmGroup,
        {kv::makeIntOption("sgbmMinDisparity", &o.sgbmMinDisparity, kFixme),
         kv::makeIntOption("numDisparities", &o.sgbmNumDisparities, kFixme),
         kv::makeIntOption("sgbmBlockSize", &o.sgbmBlockSize, kFixme),
         kv::makeIntOption("sgbmP1", &o.sgbmP1, kFixme), kv::makeIntOption("sgbmP2", &o.sgbmP2, kFixme),
         kv::makeIntOption("disp12MaxDiff", &o.sgbmDisp12MaxDiff, kFixme),
         kv::makeIntOption("sgbmPreFilterCap", &o.sgbmPreFilterCap, kFixme),
         kv::makeIntOption("uniquenessRatio", &o.sgbmUniquenessRatio, kFixme),
         kv::makeIntOption("speckleWindowSize", &o.sgbmSpeckleWindowSize, kFixme),
         kv::makeIntOption("speckleRange", &o.sgbmSpeckleRange, kFixme),
         kv::makeIntOption("sgbmLeftMargin", &o.sgbmLeftMargin, kFixme)});
    const OptionGroup bm(configkeys::kBmGroup,
                         {kv::makeIntOption("bmBlockSize", &o.bmBlockSize, kFixme),
                          kv::makeIntOption("numDisparities", &o.bmNumDisparities, kFixme),
                          kv::makeIntOption("disp12MaxDiff", &o.bmDisp12MaxDiff, kFixme),
                          kv::makeIntOption("speckleWindowSize", &o.bmSpeckleWindowSize, kFixme),
                          kv::makeIntOption("speckleRange", &o.bmSpeckleRange, kFixme),
                          kv::makeIntOption("bmTextureThreshold", &o.bmTextureThreshold, kFixme),
                          kv::makeIntOption("uniquenessRatio", &o.bmUniquenessRatio, kFixme)});
    // A reference, not a copy: the entries below need addresses inside o.solverOptions for the
    // values to reach the caller.
    HardwareFriendlyBilateralSolverOptions& s = o.solverOptions;
    const OptionGroup solver(
        configkeys::kSolverGroup,
        {enumOption("splatAndSliceStrategy", &s.splatAndSliceStrategy, splat,
                    "How to build the splat matrix"),
         enumOption("temporalConsistentStrategy", &s.temporalConsistentStrategy, temporal,
                    "Apply a temporal consistency the splat matrix"),
         kv::makeFloatOption("sigmaSpatial", &s.sigmaSpatial, "Sigma to divide the spacial dimension "),
         kv::makeFloatOption("sigmaIntensity", &s.sigmaIntensity, "Sigma to divide the intensity dimension "),
         kv::makeIntOption("iterations", &s.iterations, ""),
         enumOption("betterCloseDepthStrategy", &s.betterCloseDepthStrategy, closeDepth,
                    "Will do extra processing to keep close depth"),
         kv::makeBoolOption("preventBackgroundLeak", &s.preventBackgroundLeak,
                            "Try to prevent background grid cell to leak in foreground"),
         kv::makeBoolOption(
             "fixKnownVoxels", &s.fixKnownVoxels,
             "Make sure grid voxel for which we have a value don't move during the optiminization")});

    // The nested groups must be complete by now, and each is entered under the key constant it was
    // built with, which is where withTypedReadings finds it. The root's own name is not looked for
    // there: top-level members are compared directly with the entries below, so {"maxImageWidth":
    // 640} sets o.maxImageWidth to 640 without an outer member around it.
    const OptionGroup main(
        "depthFromStereo",
        {enumOption("initialDepthAlgo", &o.initialDepthAlgo, initialDepth, ""),
         enumOption("sparseDepthCleaningAlgo", &o.sparseDepthCleaningAlgo, cleaning,
                    "Option to clean the depth after the initial computation"),
         enumOption("postprocessingFilter", &o.postprocessingFilter, filter,
                    "Postprocessing applied on the sparse depth, e.g. to make it dense. Default is "
                    "HardwareFriendlyBilateral."),
         enumOption("leftToRightWarpingStrategy", &o.leftToRightWarpingStrategy, warping, ""),
         enumOption("renderingType", &o.renderingType, rendering, ""),
         enumOption("postProcessingStrategy", &o.postProcessingStrategy, postProcessing, ""),
         enumOption("addDilatedController", &o.addDilatedController, dilated,
                    "When we want to add a dilated reprojection of the controllers."),
         kv::makeIntOption("maxImageWidth", &o.maxImageWidth,
                           "Images will get downsampled until they width is smaller than the given value. "
                           "Default is 4096."),
         kv::makeBoolOption("backgroundProcessing", &o.backgroundProcessing,
                            "The full pipeline is run in the background."),
         kv::makeBoolOption("useVisibilityMask", &o.useVisibilityMask, ""),
         kv::makeIntOption("computeRightDepth", &o.computeRightDepth,
                           "Do we want to get a right depth frame from the pipeline."),
         kv::makeIntOption("densifySidesInParallel", &o.densifySidesInParallel, ""),
         kv::makeBoolOption("iterativeHoleFilling", &o.iterativeHoleFilling, ""),
         kv::makeBoolOption("refineDepthDiscontinuities", &o.refineDepthDiscontinuities, ""),
         kv::makeBoolOption("useTemporalFilter", &o.useTemporalFilter, ""),
         kv::makeGroupOption(configkeys::kSgbmGroup, sgbm, kRemoved),
         kv::makeGroupOption(configkeys::kBmGroup, bm, kRemoved),
         kv::makeGroupOption(configkeys::kSolverGroup, solver, kRemoved),
         kv::makeStringOption("serverAddress", &o.serverAddress, "Adress local of the server"),
         kv::makeJsonOption("deepDepthParameters", &o.deepDepthParameters,
                            "JSON parameters of the deep depth from stereo pipeline")});

    // setFromJson is called on a copy that is not const, as main is.
    OptionGroup tree = main;
    // The conversion has to come first, because setFromJson by itself would read a 1 given for a
    // bool option as false. An exception from here reaches setDepthFromStereoConfig, which then
    // keeps the old pipeline.
    tree.setFromJson(withTypedReadings(tree, config), false);
}

}  // namespace norvik
