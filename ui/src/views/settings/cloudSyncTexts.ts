export const CODE_LABEL = 'Google Authenticator 6 位验证码';
