#pragma once

// Small lensfun databases written by the tests, one per concern.
#include <string_view>

namespace orvane::lens_test {

// Two cameras and lenses with every kind of calibration the resolver reads.
inline constexpr std::string_view kMainDatabase = R"(
<mount><name>Orvane Mount</name></mount>
<camera><maker>Orvane</maker><model>Alpha One</model><mount>Orvane Mount</mount><cropfactor>1.5</cropfactor></camera>
<camera><maker>Orvane</maker><model>Beta Two</model><mount>Orvane Mount</mount><cropfactor>2</cropfactor></camera>
<lens>
  <maker>Orvane</maker><model>Orvane Prime 20mm f/2.8</model><mount>Orvane Mount</mount>
  <cropfactor>1.5</cropfactor><aspect-ratio>3:2</aspect-ratio><type>rectilinear</type>
  <calibration>
    <distortion model="poly3" focal="20" k1="-0.02"/>
    <tca model="poly3" focal="20" vr="1.0003" vb="0.9998" cr="0.0002" cb="-0.0001" br="-0.0001" bb="0.0002"/>
    <vignetting model="pa" focal="20" aperture="2.8" distance="10" k1="-0.6" k2="0.3" k3="-0.1"/>
    <vignetting model="pa" focal="20" aperture="2.8" distance="1000" k1="-0.4" k2="0.2" k3="-0.05"/>
    <crop focal="20" mode="crop_rectangle" left="0.1" right="0.9" top="0.2" bottom="0.8"/>
    <real-focal-length focal="20" real-focal="20.5"/>
  </calibration>
</lens>
<lens>
  <maker>Orvane</maker><model>Orvane Fisheye 8mm f/3.5</model><mount>Orvane Mount</mount>
  <cropfactor>1.5</cropfactor><aspect-ratio>3:2</aspect-ratio><type>equisolid</type>
  <center x="0.02" y="-0.01"/>
  <calibration>
    <distortion model="ptlens" focal="8" a="0.01" b="-0.03" c="0.02"/>
    <crop focal="8" mode="crop_circle" left="0.05" right="0.95" top="-0.1" bottom="1.1"/>
  </calibration>
</lens>
<lens>
  <maker>Orvane</maker><model>Orvane Linear 35mm f/2</model><mount>Orvane Mount</mount>
  <cropfactor>1.5</cropfactor><aspect-ratio>3:2</aspect-ratio>
  <calibration>
    <distortion model="poly5" focal="35" k1="0.01" k2="-0.002"/>
    <tca model="linear" focal="35" kr="1.0004" kb="0.9997"/>
  </calibration>
</lens>
<lens>
  <maker>Orvane</maker><model>Orvane Plain 50mm f/1.8</model><mount>Orvane Mount</mount>
  <cropfactor>1.5</cropfactor>
</lens>
)";

// Lenses of equal name length, so lensfun gives them equal scores, differing only in their
// focal and aperture ranges. lensfun lists them 10-20, 30-40, 50-60.
inline constexpr std::string_view kTwinDatabase = R"(
<mount><name>Orvane Mount</name></mount>
<lens><maker>Orvane</maker><model>Orvane Twin 10-20mm</model><mount>Orvane Mount</mount><cropfactor>1.5</cropfactor>
  <focal min="10" max="20"/><aperture min="4" max="22"/></lens>
<lens><maker>Orvane</maker><model>Orvane Twin 30-40mm</model><mount>Orvane Mount</mount><cropfactor>1.5</cropfactor>
  <focal min="30" max="40"/><aperture min="2.8" max="4"/></lens>
<lens><maker>Orvane</maker><model>Orvane Twin 50-60mm</model><mount>Orvane Mount</mount><cropfactor>1.5</cropfactor>
  <focal min="30" max="40"/><aperture min="4" max="22"/></lens>
)";

// "Orvane Solo" finds Wide (score 32, no ranges), Wide Pro (score 26, 10-20 mm) and Tele
// (score 32, 70-80 mm), in that order.
inline constexpr std::string_view kSoloDatabase = R"(
<mount><name>Orvane Mount</name></mount>
<lens><maker>Orvane</maker><model>Orvane Solo Tele</model><mount>Orvane Mount</mount><cropfactor>1.5</cropfactor>
  <focal min="70" max="80"/></lens>
<lens><maker>Orvane</maker><model>Orvane Solo Wide</model><mount>Orvane Mount</mount><cropfactor>1.5</cropfactor></lens>
<lens><maker>Orvane</maker><model>Orvane Solo Wide Pro</model><mount>Orvane Mount</mount><cropfactor>1.5</cropfactor>
  <focal min="10" max="20"/></lens>
)";

}  // namespace orvane::lens_test
