#!/usr/bin/env python3
"""Regenerates assets/baseline-rules.json, the built-in split list for mainland China.

Run by hand (needs npm and the registry), then commit the asset:

    scripts/gen_baseline_rules.py [package-version]

The country's address ranges come from the npm package
@ip-location-db/geo-whois-asn-country (CSV ranges; data under CC BY 4.0 by the
NRO, https://www.nro.net/), installed into a temporary directory and merged into
the fewest prefixes. The names below are our own, chosen by hand.

The asset is written in the canonical writer's form (compact, fields in record
order, empty lists left out, no trailing newline) so that its bytes, and so its
hash, only change when its content does.
"""

import csv
import ipaddress
import json
import os
import shutil
import subprocess
import sys
import tempfile

PACKAGE = "@ip-location-db/geo-whois-asn-country"
COUNTRY = "CN"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "assets", "baseline-rules.json")

# Names that never leave the machine or the local network.
LOCAL = [
    "full:localhost",
    "domain:localhost",
    "domain:local",
    "domain:lan",
    "domain:home.arpa",
    "domain:internal",
    "domain:in-addr.arpa",
    "domain:ip6.arpa",
    # A single-label name is a host on the local network.
    "regexp:^[^.]+$",
]

# Advertising and tracking hosts.
BLOCK = [
    "domain:doubleclick.net",
    "domain:googlesyndication.com",
    "domain:googleadservices.com",
    "domain:googletagservices.com",
    "domain:adnxs.com",
    "domain:adsrvr.org",
    "domain:criteo.com",
    "domain:criteo.net",
    "domain:taboola.com",
    "domain:outbrain.com",
    "domain:scorecardresearch.com",
    "domain:moatads.com",
    "domain:rubiconproject.com",
    "domain:pubmatic.com",
    "domain:openx.net",
    "domain:cnzz.com",
    "domain:tanx.com",
    "domain:mmstat.com",
    "domain:miaozhen.com",
    "domain:admaster.com.cn",
    "full:hm.baidu.com",
    "full:pos.baidu.com",
    "full:cpro.baidu.com",
    "full:gdt.qq.com",
    "regexp:^adservice\\.google\\.(com?\\.)?[a-z]{2,3}$",
]

# Mainland AI services: direct, ahead of the AI section.
MAINLAND_AI = [
    "domain:deepseek.com",
    "domain:moonshot.cn",
    "domain:kimi.com",
    "domain:doubao.com",
    "domain:zhipuai.cn",
    "domain:chatglm.cn",
    "domain:xfyun.cn",
    "domain:minimaxi.com",
    "full:tongyi.aliyun.com",
    "full:yiyan.baidu.com",
]

# AI services abroad, carried by the AI route.
AI = [
    "domain:openai.com",
    "domain:chatgpt.com",
    "domain:oaistatic.com",
    "domain:oaiusercontent.com",
    "domain:anthropic.com",
    "domain:claude.ai",
    "domain:claudeusercontent.com",
    "domain:perplexity.ai",
    "domain:mistral.ai",
    "domain:x.ai",
    "domain:grok.com",
    "domain:cohere.com",
    "domain:huggingface.co",
    "domain:poe.com",
    "domain:character.ai",
    "domain:midjourney.com",
    "domain:githubcopilot.com",
    "full:gemini.google.com",
    "full:aistudio.google.com",
    "full:generativelanguage.googleapis.com",
    "full:notebooklm.google.com",
    "full:copilot.microsoft.com",
]

# Google's services.
GOOGLE = [
    "domain:google.com",
    "domain:googleapis.com",
    "domain:gstatic.com",
    "domain:googleusercontent.com",
    "domain:googlevideo.com",
    "domain:ggpht.com",
    "domain:gmail.com",
    "domain:googlemail.com",
    "domain:googlesource.com",
    "domain:googleblog.com",
    "domain:withgoogle.com",
    "domain:goo.gl",
    "domain:g.co",
    "domain:youtube.com",
    "domain:youtu.be",
    "domain:ytimg.com",
    "domain:youtube-nocookie.com",
    "domain:blogger.com",
    "domain:blogspot.com",
    "domain:appspot.com",
    "domain:android.com",
    "domain:chromium.org",
    # Google's country sites: google.de, google.co.jp, google.com.hk ...
    "regexp:^(.+\\.)?google\\.(com?\\.)?[a-z]{2}$",
    "regexp:^(.+\\.)?blogspot\\.(com?\\.)?[a-z]{2}$",
]

# Mainland services, first group: portals and the large platforms.
MAINLAND_PLATFORMS = [
    "domain:baidu.com",
    "domain:bdstatic.com",
    "domain:bdimg.com",
    "domain:qq.com",
    "domain:gtimg.com",
    "domain:tencent.com",
    "domain:wechat.com",
    "domain:myqcloud.com",
    "domain:tencent-cloud.com",
    "domain:alibaba.com",
    "domain:alicdn.com",
    "domain:aliyun.com",
    "domain:aliyuncs.com",
    "domain:bytedance.com",
    "domain:byteimg.com",
    "domain:toutiao.com",
    "domain:snssdk.com",
    "domain:pstatp.com",
    "domain:sina.com",
    "domain:weibo.com",
    "domain:sohu.com",
    "domain:163.com",
    "domain:126.com",
    "domain:126.net",
    "domain:netease.com",
    "domain:ifeng.com",
    "domain:xinhuanet.com",
    "domain:cctv.com",
    "domain:mi.com",
    "domain:xiaomi.com",
    "domain:huawei.com",
    "domain:hicloud.com",
    "domain:oppo.com",
]

# Social networks and messaging abroad.
SOCIAL = [
    "domain:facebook.com",
    "domain:fbcdn.net",
    "domain:fb.com",
    "domain:messenger.com",
    "domain:instagram.com",
    "domain:cdninstagram.com",
    "domain:whatsapp.com",
    "domain:whatsapp.net",
    "domain:twitter.com",
    "domain:x.com",
    "domain:twimg.com",
    "domain:t.co",
    "domain:telegram.org",
    "domain:t.me",
    "domain:discord.com",
    "domain:discord.gg",
    "domain:discordapp.com",
    "domain:reddit.com",
    "domain:redd.it",
    "domain:redditmedia.com",
    "domain:line.me",
    "domain:signal.org",
    "domain:threads.net",
    "domain:pinterest.com",
    "domain:tumblr.com",
    "domain:quora.com",
]

# Mainland services, second group: shopping, payment, travel and daily life.
MAINLAND_SHOPPING = [
    "domain:taobao.com",
    "domain:tmall.com",
    "domain:1688.com",
    "domain:alipay.com",
    "domain:alipayobjects.com",
    "domain:jd.com",
    "domain:360buyimg.com",
    "domain:pinduoduo.com",
    "domain:yangkeduo.com",
    "domain:meituan.com",
    "domain:dianping.com",
    "domain:ele.me",
    "domain:ctrip.com",
    "domain:qunar.com",
    "domain:suning.com",
    "domain:vip.com",
    "domain:dangdang.com",
    "domain:amap.com",
    "domain:autonavi.com",
    "domain:58.com",
    "domain:zhipin.com",
]

# Media, news and reference abroad.
MEDIA = [
    "domain:netflix.com",
    "domain:nflxvideo.net",
    "domain:nflximg.net",
    "domain:spotify.com",
    "domain:scdn.co",
    "domain:twitch.tv",
    "domain:vimeo.com",
    "domain:soundcloud.com",
    "domain:nytimes.com",
    "domain:bbc.com",
    "domain:bbc.co.uk",
    "domain:wsj.com",
    "domain:reuters.com",
    "domain:bloomberg.com",
    "domain:wikipedia.org",
    "domain:wikimedia.org",
    "domain:medium.com",
    "domain:archive.org",
    "domain:duckduckgo.com",
]

# Mainland services, third group: video, music, community and developer sites.
MAINLAND_MEDIA = [
    "domain:bilibili.com",
    "domain:bilivideo.com",
    "domain:hdslb.com",
    "domain:iqiyi.com",
    "domain:youku.com",
    "domain:douyin.com",
    "domain:kuaishou.com",
    "domain:huya.com",
    "domain:douyu.com",
    "domain:zhihu.com",
    "domain:zhimg.com",
    "domain:xiaohongshu.com",
    "domain:xhscdn.com",
    "domain:douban.com",
    "domain:doubanio.com",
    "domain:kugou.com",
    "domain:ximalaya.com",
    "domain:csdn.net",
    "domain:cnblogs.com",
    "domain:gitee.com",
]

# Storage, code and tools that are out of reach from the mainland.
TOOLS = [
    "domain:dropbox.com",
    "domain:dropboxusercontent.com",
    "domain:githubusercontent.com",
    "domain:docker.io",
    "domain:docker.com",
    "domain:proton.me",
    "domain:protonmail.com",
    "domain:wordpress.com",
    "domain:slideshare.net",
    "domain:scribd.com",
]

# The country's top-level names: cn, 中国 and 中國.
COUNTRY_TLDS = [
    "domain:cn",
    "domain:xn--fiqs8s",
    "domain:xn--fiqz9s",
]

# Private, shared, loopback, link-local, documentation, multicast and other
# special-purpose ranges (IANA special-purpose registries).
RESERVED = [
    "0.0.0.0/8",
    "10.0.0.0/8",
    "100.64.0.0/10",
    "127.0.0.0/8",
    "169.254.0.0/16",
    "172.16.0.0/12",
    "192.0.0.0/24",
    "192.0.2.0/24",
    "192.168.0.0/16",
    "198.18.0.0/15",
    "198.51.100.0/24",
    "203.0.113.0/24",
    "224.0.0.0/4",
    "240.0.0.0/4",
    "::/128",
    "::1/128",
    "64:ff9b:1::/48",
    "100::/64",
    "2001:db8::/32",
    "fc00::/7",
    "fe80::/10",
    "ff00::/8",
]


def country_prefixes(package_dir):
    out = []
    for family in ("ipv4", "ipv6"):
        path = os.path.join(package_dir, f"geo-whois-asn-country-{family}.csv")
        nets = []
        with open(path, newline="") as f:
            for first, last, country in csv.reader(f):
                if country == COUNTRY:
                    nets.extend(ipaddress.summarize_address_range(
                        ipaddress.ip_address(first), ipaddress.ip_address(last)))
        out.extend(str(n) for n in ipaddress.collapse_addresses(nets))
    return out


def install(tmp, version):
    spec = PACKAGE + (f"@{version}" if version else "")
    subprocess.run(["npm", "install", "--prefix", tmp, "--no-save", "--no-audit", "--no-fund",
                    "--silent", spec], check=True)
    package_dir = os.path.join(tmp, "node_modules", *PACKAGE.split("/"))
    with open(os.path.join(package_dir, "package.json")) as f:
        print(f"{PACKAGE}@{json.load(f)['version']}", file=sys.stderr)
    return package_dir


def main():
    tmp = tempfile.mkdtemp(prefix="baseline-rules-")
    try:
        package_dir = install(tmp, sys.argv[1] if len(sys.argv) > 1 else None)
        for r in RESERVED:
            ipaddress.ip_network(r)  # a typo here must stop the run
        addresses = RESERVED + country_prefixes(package_dir)
    finally:
        shutil.rmtree(tmp)

    sections = [
        ("direct", LOCAL, []),
        ("block", BLOCK, []),
        ("direct", MAINLAND_AI, []),
        ("ai", AI, []),
        ("proxy", GOOGLE, []),
        ("direct", MAINLAND_PLATFORMS, []),
        ("proxy", SOCIAL, []),
        ("direct", MAINLAND_SHOPPING, []),
        ("proxy", MEDIA, []),
        ("direct", MAINLAND_MEDIA, []),
        ("proxy", TOOLS, []),
        ("direct", COUNTRY_TLDS, []),
        ("direct", [], addresses),
    ]
    rules = {"schemaVersion": 2, "sections": []}
    for target, domains, ips in sections:
        section = {"target": target}
        if domains:
            section["domains"] = domains
        if ips:
            section["ips"] = ips
        rules["sections"].append(section)

    # Printable ASCII only, so this is exactly the canonical writer's text.
    text = json.dumps(rules, separators=(",", ":"), ensure_ascii=True)
    with open(OUT + ".tmp", "w") as f:
        f.write(text)
    os.replace(OUT + ".tmp", OUT)
    domains = sum(len(s[1]) for s in sections)
    v6 = sum(1 for a in addresses if ":" in a)
    print(f"{OUT}: {len(sections)} sections, {domains} domain entries, "
          f"{len(addresses)} address entries ({v6} IPv6)", file=sys.stderr)


if __name__ == "__main__":
    main()
